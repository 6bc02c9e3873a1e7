// Block sizing of flash attention: how query rows and key/value rows of one
// (batch, head) are cut into blocks. The flash attention planner calls these;
// the model builder may call select_key_block_rows to preview a plan's key
// blocks. All pure.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>

namespace ipu_compiler::attention {

// One part of a balanced split: the first element and the element count.
struct PartitionRange {
  std::uint16_t start = 0;
  std::uint16_t count = 0;

  friend bool operator==(const PartitionRange&, const PartitionRange&) = default;
};

// Part `index` of `total` elements split into `parts` nearly equal runs: the
// first total mod parts runs are one element longer. parts = 0 stops the run.
PartitionRange balanced_partition(std::uint16_t total, std::uint16_t parts, std::uint16_t index);

// Rank of one key block size; compared lexicographically, smaller is better.
struct KeyBlockCost {
  std::uint32_t cost = 0;            // padded rows x blocks + 16 x (blocks + waves)
  std::uint16_t key_blocks = 0;      // key blocks per (batch, head)
  std::uint16_t key_block_rows = 0;  // the candidate itself

  friend auto operator<=>(const KeyBlockCost&, const KeyBlockCost&) = default;
};

// The cost of streaming `sequence_length` key/value rows in blocks of
// `key_block_rows` rows, as many K/V pairs per wave as the 0x8000-byte exchange
// window holds. A zero block size, zero padded head dimension or a block pair
// that does not fit the window stops the run.
KeyBlockCost key_block_schedule_cost(std::uint16_t sequence_length, std::uint16_t key_block_rows,
                                     std::uint16_t padded_head_dimension);

// The cheapest key block size in 1..maximum_key_rows whose K/V pair fits the
// exchange window (the smaller size on a tie). Stops the run when no size
// qualifies (maximum_key_rows 0).
std::uint16_t select_key_block_rows(std::uint16_t sequence_length, std::uint16_t maximum_key_rows,
                                    std::uint16_t padded_head_dimension);

// The largest key block size (at most sequence_length) whose K or V block, its
// rows padded to 16, fits one exchange transfer; none when not even 16 rows
// do. Head dimensions are passed padded to a multiple of 16.
std::optional<std::uint16_t> maximum_key_block_rows(std::uint16_t sequence_length,
                                                    std::uint32_t padded_head_dimension);

// Query block rows found by the search: among block sizes from the smallest
// that puts every (batch, head)'s blocks on at most `tile_count` tiles up to
// `query_rows`, the one with the fewest rows per worker (six workers share a
// block), then an even split, then the fewest blocks; ties keep the smaller
// size. Returns the rows of one block of the winning split, or none when not
// even one block per (batch, head) fits the tiles.
std::optional<std::uint16_t> search_query_block_rows(std::uint16_t query_rows, std::uint64_t batch_heads,
                                                     std::uint16_t tile_count);

}  // namespace ipu_compiler::attention
