// The row reblocking copies reblock_f16_a16_to_a16 and reblock_f16_c16_to_a16
// (C16 and A16 blocks share the panel order; a C16 row's 16 values lie in the
// interleave order and reach A16 in column order).
#include "emulated_card/execution_error.hpp"
#include "kernel_support.hpp"

namespace emulated_card::kernel_support {

// $2 destination shard or block, $3 source (its first copied row), $5
// (source rows, destination rows), $6 (0, destination row), $7 copy rows +
// 16-column panels x 65536: row i of every panel p of the source goes to row
// destination + i of panel p of the destination, 32 bytes each.
void reblock_f16(const KernelCall& call) {
  const std::uint32_t source_rows = call.operands[3] & 0x3FF, rows = (call.operands[3] >> 10) & 0x3FF;
  const std::uint32_t destination = (call.operands[4] >> 10) & 0x3FF;
  const std::uint32_t copy_rows = call.operands[5] & 0xFFFF, panels = call.operands[5] >> 16;
  const bool from_c16 = call.name.find("c16") != std::string_view::npos;
  if (destination + copy_rows > rows || copy_rows > source_rows)
    execution_fault("kernel {} on tile {} copies rows beyond its blocks", call.name, call.tile);
  for (std::uint32_t p = 0; p < panels; ++p) {
    std::vector<std::uint8_t> bytes =
        read_bytes(call, call.operands[1] + 32 * p * source_rows, 32 * std::uint64_t{copy_rows});
    if (from_c16) {
      const std::vector<std::uint8_t> interleaved = bytes;
      for (std::uint64_t row = 0; row < copy_rows; ++row)
        for (std::uint64_t c = 0; c < 16; ++c)
          for (std::uint64_t b = 0; b < 2; ++b)
            bytes[32 * row + 2 * c + b] = interleaved[32 * row + 2 * interleave16_position(c) + b];
    }
    write_bytes(call, call.operands[0] + 32 * (p * rows + destination), bytes);
  }
}

}  // namespace emulated_card::kernel_support
