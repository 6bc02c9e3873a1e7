// ObjectReader over libelf: the header, section headers and names, symbol
// table and relocation entries are read when the reader is made; section
// contents on demand.
#include "ipu_elf/object_reader.hpp"

#include <fmt/format.h>

#include "ipu_elf/elf_error.hpp"
#include "libelf_support.hpp"

namespace ipu_elf {

using detail::fail_libelf;

namespace {

// A compressed section may expand to at most this many bytes; tile SRAM is
// far smaller, and a larger claim in a malformed object must not exhaust
// memory.
constexpr std::uint64_t kMaxDecompressedSection = std::uint64_t{64} << 20;

// An unsigned field of `width` bytes at `offset` in the file's byte order.
std::uint64_t raw_field(const std::vector<char>& image, std::uint64_t offset, unsigned width,
                        bool little_endian) {
  // Builds the value most significant byte first. For little-endian data it walks the field from
  // its last byte down, so bytes 10 00 00 00 give 0x10. The caller must have checked that offset +
  // width lies inside the image.
  std::uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    const auto byte = static_cast<std::uint8_t>(image[offset + (little_endian ? width - 1 - i : i)]);
    value = value << 8 | byte;
  }
  return value;
}

std::optional<std::string> read_string(Elf* elf, std::size_t table, std::size_t offset) {
  // Table index 0 means there is no string table. A failed elf_strptr also gives no name, and its
  // libelf error is cleared so that a later check does not report it.
  if (table == 0) return std::nullopt;
  const char* text = elf_strptr(elf, table, offset);
  if (text == nullptr) {
    detail::clear_libelf_error();
    return std::nullopt;
  }
  return std::string(text);
}

}  // namespace

// A symbol counts as a definition only when it lies in a section. Objects and functions always
// count; other typed symbols never do. An untyped symbol counts when it is not local, or when it
// is local with a non-empty name that does not start with '$'.
bool Symbol::definition() const noexcept {
  if (!in_section()) return false;
  if (type == STT_OBJECT || type == STT_FUNC) return true;
  if (type != STT_NOTYPE) return false;
  if (!local()) return true;
  return name && !name->empty() && name->front() != '$';
}

struct ObjectReader::State {
  // Declared before elf, so the libelf handle is destroyed first and never outlives the buffer it
  // reads.
  std::vector<char> image;  // libelf reads (and decompresses into) this copy
  detail::ElfHandle elf;
  std::uint8_t elf_class = ELFCLASSNONE;
  std::uint16_t file_type = ET_NONE;
  std::uint16_t machine = EM_NONE;
  std::vector<SectionHeader> sections;
  std::vector<Symbol> symbols;
  // Indexed by the section the entries patch (the relocation section's sh_info), not by the
  // relocation section itself.
  std::vector<std::vector<Relocation>> relocations;  // by target section

  Elf_Scn* section(std::uint32_t index) const;
  Elf_Data* data(std::uint32_t index);
  void read_header();
  void check_section_table(const GElf_Ehdr& header) const;
  void read_sections();
  void read_symbols();
  void read_relocations();
};

Elf_Scn* ObjectReader::State::section(std::uint32_t index) const {
  if (index >= sections.size()) fail_object("section index {} out of range", index);
  // Clears the libelf error first, so a failure is reported with the error of this call only.
  detail::clear_libelf_error();
  Elf_Scn* scn = elf_getscn(elf.get(), index);
  if (scn == nullptr) fail_libelf(fmt::format("cannot read section {}", index));
  return scn;
}

Elf_Data* ObjectReader::State::data(std::uint32_t index) {
  Elf_Scn* scn = section(index);
  GElf_Shdr shdr;
  if (gelf_getshdr(scn, &shdr) == nullptr) fail_libelf(fmt::format("cannot read section header {}", index));
  // A compressed section is decompressed in place by libelf, but only after its declared size
  // passes the limit. This keeps a malformed size claim from allocating without bound.
  if ((shdr.sh_flags & SHF_COMPRESSED) != 0) {
    GElf_Chdr chdr;
    if (gelf_getchdr(scn, &chdr) == nullptr) {
      fail_libelf(fmt::format("cannot read the compression header of section {}", index));
    }
    if (chdr.ch_size > kMaxDecompressedSection) {
      fail_object("compressed section {} expands to {} bytes, more than the limit of {}", index, chdr.ch_size,
                  kMaxDecompressedSection);
    }
    if (elf_compress(scn, 0, 0) < 0) fail_libelf(fmt::format("cannot decompress section {}", index));
  }
  Elf_Data* data = elf_getdata(scn, nullptr);
  if (data == nullptr) fail_libelf(fmt::format("cannot read the contents of section {}", index));
  return data;
}

void ObjectReader::State::read_header() {
  GElf_Ehdr header;
  if (gelf_getehdr(elf.get(), &header) == nullptr) fail_libelf("cannot read the ELF header");
  elf_class = header.e_ident[EI_CLASS];
  file_type = header.e_type;
  machine = header.e_machine;
  check_section_table(header);
}

// libelf treats a section header table that runs past the end of the object
// as absent; such an object is truncated, not one without sections.
void ObjectReader::State::check_section_table(const GElf_Ehdr& header) const {
  // An offset and count of zero mean the object has no section header table, which is accepted.
  if (header.e_shoff == 0 && header.e_shnum == 0) return;
  const std::uint64_t entry = elf_class == ELFCLASS32 ? sizeof(Elf32_Shdr) : sizeof(Elf64_Shdr);
  const std::uint64_t size = image.size();
  // At least the first entry must fit, because the extended count below is read from it.
  const bool first_fits = header.e_shoff != 0 && header.e_shoff <= size && size - header.e_shoff >= entry;
  if (!first_fits) fail_object("section header table lies outside the object");
  std::uint64_t count = header.e_shnum;
  if (count == 0) {
    // More sections than e_shnum holds: the count is the null section's sh_size.
    const bool little_endian = header.e_ident[EI_DATA] == ELFDATA2LSB;
    // Reads the null section's sh_size, which sits 20 bytes into an Elf32_Shdr and 32 bytes into
    // an Elf64_Shdr, in the byte order the file declares.
    count = elf_class == ELFCLASS32 ? raw_field(image, header.e_shoff + 20, 4, little_endian)
                                    : raw_field(image, header.e_shoff + 32, 8, little_endian);
  }
  // Divides instead of multiplying count by the entry size, so a huge count cannot overflow. With
  // 1000 bytes, offset 200 and 40-byte entries there is room for 20 entries.
  if ((size - header.e_shoff) / entry < count) {
    fail_object("section header table of {} entries is truncated", count);
  }
}

void ObjectReader::State::read_sections() {
  std::size_t count = 0;
  // These libelf calls resolve the extended forms of the section count and of the name table
  // index.
  if (elf_getshdrnum(elf.get(), &count) != 0) fail_libelf("cannot read the section count");
  std::size_t names = 0;
  if (elf_getshdrstrndx(elf.get(), &names) != 0) fail_libelf("cannot read the section name table index");
  sections.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Elf_Scn* scn = elf_getscn(elf.get(), i);
    GElf_Shdr shdr;
    if (scn == nullptr || gelf_getshdr(scn, &shdr) == nullptr) {
      fail_libelf(fmt::format("cannot read section header {}", i));
    }
    sections.push_back(SectionHeader{
        .index = static_cast<std::uint32_t>(i),
        .name = read_string(elf.get(), names, shdr.sh_name),
        .type = shdr.sh_type,
        .flags = shdr.sh_flags,
        .address = shdr.sh_addr,
        .offset = shdr.sh_offset,
        .size = shdr.sh_size,
        .link = shdr.sh_link,
        .info = shdr.sh_info,
        .addralign = shdr.sh_addralign,
        .entsize = shdr.sh_entsize,
    });
  }
}

void ObjectReader::State::read_symbols() {
  const SectionHeader* table = nullptr;
  const SectionHeader* extended = nullptr;
  for (const auto& s : sections) {
    // Only the first SHT_SYMTAB is read. Its extended index table is the first SHT_SYMTAB_SHNDX
    // that links to it; an object without a symbol table keeps an empty symbol list.
    if (s.type == SHT_SYMTAB && table == nullptr) table = &s;
  }
  if (table == nullptr) return;
  for (const auto& s : sections) {
    if (s.type == SHT_SYMTAB_SHNDX && s.link == table->index && extended == nullptr) extended = &s;
  }
  Elf_Data* symbol_data = data(table->index);
  Elf_Data* index_data = extended != nullptr ? data(extended->index) : nullptr;
  const std::size_t entry_size = gelf_fsize(elf.get(), ELF_T_SYM, 1, EV_CURRENT);
  // Whole entries only: a 50-byte ELF32 table with 16-byte entries gives 3 symbols, and the
  // trailing bytes are ignored.
  const std::size_t count = entry_size == 0 ? 0 : symbol_data->d_size / entry_size;
  symbols.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    GElf_Sym sym;
    Elf32_Word extended_index = 0;
    if (gelf_getsymshndx(symbol_data, index_data, static_cast<int>(i), &sym, &extended_index) == nullptr) {
      fail_libelf(fmt::format("cannot read symbol {}", i));
    }
    if (sym.st_shndx == SHN_XINDEX && index_data == nullptr) {
      fail_object("symbol {} has an extended section index but the object has no index table", i);
    }
    symbols.push_back(Symbol{
        .index = static_cast<std::uint32_t>(i),
        .name = read_string(elf.get(), table->link, sym.st_name),
        .value = sym.st_value,
        .size = sym.st_size,
        .type = static_cast<std::uint8_t>(GELF_ST_TYPE(sym.st_info)),
        .binding = static_cast<std::uint8_t>(GELF_ST_BIND(sym.st_info)),
        .raw_section = sym.st_shndx,
        .section = sym.st_shndx == SHN_XINDEX ? extended_index : sym.st_shndx,
    });
  }
}

void ObjectReader::State::read_relocations() {
  relocations.resize(sections.size());
  for (std::size_t s = 0; s < sections.size(); ++s) {
    const SectionHeader& header = sections[s];
    if (header.type != SHT_REL && header.type != SHT_RELA) continue;
    const bool rela = header.type == SHT_RELA;
    Elf_Data* entries = data(header.index);
    const std::size_t entry_size = gelf_fsize(elf.get(), rela ? ELF_T_RELA : ELF_T_REL, 1, EV_CURRENT);
    const std::size_t count = entry_size == 0 ? 0 : entries->d_size / entry_size;
    // A relocation section whose sh_info names no section is still read, so read errors still
    // surface, but its entries are dropped.
    std::vector<Relocation>* target = header.info < relocations.size() ? &relocations[header.info] : nullptr;
    for (std::size_t i = 0; i < count; ++i) {
      // REL entries leave the addend at its default; only RELA entries set it.
      Relocation entry{.rela = rela};
      if (rela) {
        GElf_Rela raw;
        if (gelf_getrela(entries, static_cast<int>(i), &raw) == nullptr) {
          fail_libelf(fmt::format("cannot read relocation {} of section {}", i, s));
        }
        entry.offset = raw.r_offset;
        entry.symbol = static_cast<std::uint32_t>(GELF_R_SYM(raw.r_info));
        entry.type = static_cast<std::uint32_t>(GELF_R_TYPE(raw.r_info));
        entry.addend = raw.r_addend;
      } else {
        GElf_Rel raw;
        if (gelf_getrel(entries, static_cast<int>(i), &raw) == nullptr) {
          fail_libelf(fmt::format("cannot read relocation {} of section {}", i, s));
        }
        entry.offset = raw.r_offset;
        entry.symbol = static_cast<std::uint32_t>(GELF_R_SYM(raw.r_info));
        entry.type = static_cast<std::uint32_t>(GELF_R_TYPE(raw.r_info));
      }
      if (target != nullptr) target->push_back(entry);
    }
  }
}

ObjectReader::ObjectReader(std::span<const std::uint8_t> bytes) : state_(std::make_unique<State>()) {
  detail::init_libelf();
  // libelf reads, and decompresses into, this private copy, so the caller's bytes are never
  // changed.
  state_->image.assign(bytes.begin(), bytes.end());
  detail::clear_libelf_error();
  Elf* elf = elf_memory(state_->image.data(), state_->image.size());
  if (elf == nullptr) fail_libelf("cannot open the object");
  state_->elf.reset(elf);
  if (elf_kind(elf) != ELF_K_ELF) fail_object("not an ELF object");
  // The header comes first so that a truncated section table fails as an object error. Sections
  // must be read before symbols and relocations, which look them up.
  state_->read_header();
  state_->read_sections();
  state_->read_symbols();
  state_->read_relocations();
}

ObjectReader::~ObjectReader() = default;
ObjectReader::ObjectReader(ObjectReader&&) noexcept = default;
ObjectReader& ObjectReader::operator=(ObjectReader&&) noexcept = default;

std::uint8_t ObjectReader::elf_class() const noexcept { return state_->elf_class; }
std::uint16_t ObjectReader::file_type() const noexcept { return state_->file_type; }
std::uint16_t ObjectReader::machine() const noexcept { return state_->machine; }
const std::vector<SectionHeader>& ObjectReader::sections() const noexcept { return state_->sections; }
const std::vector<Symbol>& ObjectReader::symbols() const noexcept { return state_->symbols; }

const Symbol& ObjectReader::symbol(std::uint32_t index) const {
  if (index >= state_->symbols.size()) fail_object("symbol index {} out of range", index);
  return state_->symbols[index];
}

// An unknown section has no entries, so this returns an empty span instead of failing.
std::span<const Relocation> ObjectReader::relocations(std::uint32_t section) const noexcept {
  if (section >= state_->relocations.size()) return {};
  return state_->relocations[section];
}

// A NOBITS section has no file bytes and gives an empty span. Any other section's span points into
// libelf's data, is valid while the reader lives, and shows the decompressed bytes of a compressed
// section.
std::span<const std::uint8_t> ObjectReader::contents(std::uint32_t section) {
  if (section < state_->sections.size() && state_->sections[section].type == SHT_NOBITS) return {};
  Elf_Data* data = state_->data(section);
  if (data->d_buf == nullptr || data->d_size == 0) return {};
  return {static_cast<const std::uint8_t*>(data->d_buf), data->d_size};
}

}  // namespace ipu_elf
