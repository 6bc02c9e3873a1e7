// The program header table through libelf, and a minimal ELF32 executable writer.
#include "ipu_elf/load_segments.hpp"

#include <elf.h>

#include <bit>
#include <cstring>
#include <limits>

#include "ipu_elf/elf_error.hpp"
#include "libelf_support.hpp"

namespace ipu_elf {

using detail::fail_libelf;

// Opens the bytes with libelf and returns the PT_LOAD entries of the program header table in table
// order, each with its virtual address, memory size and file bytes; other segment types are
// skipped. Failures come from fail_libelf for libelf errors and from fail_object for a non-ELF
// input or an out-of-file segment.
std::vector<LoadSegment> read_load_segments(std::span<const std::uint8_t> bytes) {
  detail::init_libelf();
  detail::clear_libelf_error();
  // libelf may touch the image it reads: give it a private copy.
  std::vector<char> image(bytes.begin(), bytes.end());
  detail::ElfHandle elf(elf_memory(image.data(), image.size()));
  if (!elf) fail_libelf("cannot read ELF file");
  if (elf_kind(elf.get()) != ELF_K_ELF) fail_object("not an ELF object");
  std::size_t count = 0;
  if (elf_getphdrnum(elf.get(), &count) != 0) fail_libelf("cannot read program header count");

  std::vector<LoadSegment> segments;
  for (std::size_t i = 0; i < count; ++i) {
    GElf_Phdr header;
    if (gelf_getphdr(elf.get(), static_cast<int>(i), &header) == nullptr) {
      fail_libelf("cannot read program header");
    }
    if (header.p_type != PT_LOAD) continue;
    // Compares p_filesz with the room left after p_offset rather than adding the two, so a huge
    // offset or size cannot wrap around. With a 100-byte file, offset 90 and size 20, the room is
    // 10, so the segment is refused.
    if (header.p_offset > image.size() || header.p_filesz > image.size() - header.p_offset) {
      fail_object("segment {} file bytes lie outside the file", i);
    }
    LoadSegment segment{header.p_vaddr, header.p_memsz, {}};
    // The bytes come from the caller's span; the check above used the copy's size, which is the
    // same length.
    const auto* first = bytes.data() + header.p_offset;
    segment.contents.assign(first, first + header.p_filesz);
    segments.push_back(std::move(segment));
  }
  return segments;
}

namespace {

template <typename Record>
void put(std::vector<std::uint8_t>& out, std::size_t at, const Record& record) {
  std::memcpy(out.data() + at, &record, sizeof record);
}

// Refuses rather than truncates any value above 0xFFFFFFFF, so each ELF32 field written below
// holds its exact value.
std::uint32_t narrow(std::uint64_t value) {
  if (value > std::numeric_limits<std::uint32_t>::max())
    fail_object("value 0x{:x} does not fit ELF32", value);
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::vector<std::uint8_t> write_load_image(std::span<const LoadSegment> segments, std::uint16_t machine) {
  static_assert(std::endian::native == std::endian::little,
                "the writer stores host records as little-endian");
  const std::uint64_t table = sizeof(Elf32_Ehdr);
  // The ELF header, then the program header table, then every segment's bytes back to back with no
  // padding. With two segments this is 52 + 2 × 32 = 116, where the first segment's bytes start.
  std::uint64_t offset = table + segments.size() * sizeof(Elf32_Phdr);
  std::vector<std::uint8_t> out(narrow(offset));

  Elf32_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS32;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_EXEC;
  header.e_machine = machine;
  header.e_version = EV_CURRENT;
  // The entry point is the first segment's address; an empty list gives entry 0 and no table
  // offset.
  header.e_entry = segments.empty() ? 0 : narrow(segments.front().address);
  header.e_phoff = segments.empty() ? 0 : narrow(table);
  header.e_ehsize = sizeof(Elf32_Ehdr);
  header.e_phentsize = sizeof(Elf32_Phdr);
  header.e_phnum = static_cast<Elf32_Half>(segments.size());
  put(out, 0, header);

  for (std::size_t i = 0; i < segments.size(); ++i) {
    const LoadSegment& segment = segments[i];
    Elf32_Phdr entry{};
    entry.p_type = PT_LOAD;
    entry.p_offset = narrow(offset);
    entry.p_vaddr = entry.p_paddr = narrow(segment.address);
    entry.p_filesz = narrow(segment.contents.size());
    entry.p_memsz = narrow(segment.memory_size);
    entry.p_flags = PF_R | PF_X;
    entry.p_align = 4;
    // The buffer was sized for the header and the whole table up front, so these writes stay
    // inside it while segment bytes are appended after.
    put(out, table + i * sizeof(Elf32_Phdr), entry);
    out.insert(out.end(), segment.contents.begin(), segment.contents.end());
    offset += segment.contents.size();
  }
  // A count above 0xFFFF does not fit e_phnum, so the built image is discarded and the call
  // throws.
  if (segments.size() > 0xFFFF) fail_object("too many segments");
  return out;
}

}  // namespace ipu_elf
