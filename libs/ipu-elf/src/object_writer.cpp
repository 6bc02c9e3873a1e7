// ObjectWriter: lays the object out in memory structures and lets libelf write
// it into an anonymous in-memory file, whose bytes are then read back.
#include "ipu_elf/object_writer.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>

#include "ipu_elf/elf_error.hpp"
#include "libelf_support.hpp"

namespace ipu_elf {

using detail::fail_libelf;

namespace {

class StringTable {
 public:
  // The table starts with one zero byte, so offset 0 is the empty name. Entries are not shared:
  // adding "a" twice gives offsets 1 and 3.
  std::uint32_t add(const std::string& text) {
    if (text.empty()) return 0;
    const auto offset = static_cast<std::uint32_t>(bytes_.size());
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    bytes_.push_back(0);
    return offset;
  }
  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_{0};
};

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The entries of one output relocation section: one target section and one record kind.
struct RelocationGroup {
  std::uint32_t target = 0;
  bool rela = true;
  std::vector<std::uint8_t> entries;  // Elf32_Rela or Elf32_Rel records
};

template <typename Record>
void append_record(std::vector<std::uint8_t>& out, const Record& record) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
  out.insert(out.end(), bytes, bytes + sizeof(Record));
}

bool needs_extended_index(const SymbolSpec& symbol) {
  // A fixed special index and an undefined symbol never need the extended table. Other symbols
  // need it when asked to, or when their index reaches SHN_LORESERVE and so cannot fit st_shndx.
  return !symbol.special_index && symbol.section != SHN_UNDEF &&
         (symbol.extended_index || symbol.section >= SHN_LORESERVE);
}

// One section of the output: header fields and the bytes libelf copies from.
void add_elf_section(Elf* elf, std::uint32_t name, const SectionSpec& spec, std::vector<std::uint8_t>& bytes,
                     Elf_Type data_type) {
  Elf_Scn* scn = elf_newscn(elf);
  Elf32_Shdr* shdr = scn != nullptr ? elf32_getshdr(scn) : nullptr;
  if (shdr == nullptr) fail_libelf("cannot add a section");
  shdr->sh_name = name;
  shdr->sh_type = spec.type;
  shdr->sh_flags = spec.flags;
  shdr->sh_addralign = spec.addralign;
  shdr->sh_entsize = spec.entsize;
  shdr->sh_link = spec.link;
  shdr->sh_info = spec.info;
  Elf_Data* data = elf_newdata(scn);
  if (data == nullptr) fail_libelf("cannot add section data");
  data->d_type = data_type;
  data->d_version = EV_CURRENT;
  data->d_align = data_type == ELF_T_BYTE ? 1 : 4;
  if (spec.type == SHT_NOBITS) {
    data->d_buf = nullptr;
    data->d_size = spec.nobits_size;
  } else {
    data->d_buf = bytes.empty() ? nullptr : bytes.data();
    data->d_size = bytes.size();
  }
  if (spec.compress && elf_compress(scn, ELFCOMPRESS_ZLIB, ELF_CHF_FORCE) < 0) {
    fail_libelf(fmt::format("cannot compress section {}", spec.name));
  }
}

std::vector<std::uint8_t> read_back(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0)
    throw ElfError::io({errno, std::generic_category()}, "in-memory object file");
  // The file size comes from fstat. The loop retries reads interrupted by a signal, and a read
  // that returns no bytes before the end fails as EIO.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(status.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0)
      throw ElfError::io({got < 0 ? errno : EIO, std::generic_category()}, "in-memory object file");
    done += static_cast<std::size_t>(got);
  }
  return bytes;
}

}  // namespace

std::uint32_t ObjectWriter::add_section(SectionSpec section) {
  sections_.push_back(std::move(section));
  // Returns the ELF index the section will get: the null section is 0 and user sections are
  // written first, so the first added is 1.
  return static_cast<std::uint32_t>(sections_.size());
}

std::uint32_t ObjectWriter::add_symbol(SymbolSpec symbol) {
  symbols_.push_back(std::move(symbol));
  // Symbol table index 0 is the null symbol, so the first added symbol gets index 1.
  return static_cast<std::uint32_t>(symbols_.size());
}

void ObjectWriter::add_relocation(std::uint32_t section, RelocationSpec relocation) {
  relocations_.emplace_back(section, relocation);
}

std::vector<std::uint8_t> ObjectWriter::write() const {
  detail::init_libelf();
  const auto user_sections = static_cast<std::uint32_t>(sections_.size());

  // Relocation sections: per target in ascending order, RELA before REL.
  std::vector<RelocationGroup> groups;
  // For each user section from 1 up, RELA entries come first, then REL, each kept in the order
  // they were added. A group without entries makes no section.
  for (std::uint32_t target = 1; target <= user_sections; ++target) {
    for (const bool rela : {true, false}) {
      RelocationGroup group{.target = target, .rela = rela};
      for (const auto& [section, r] : relocations_) {
        if (section != target || r.rela != rela) continue;
        if (r.type > 0xFF) fail_object("relocation type {} does not fit an ELF32 relocation", r.type);
        // N symbols take indices 1..N, so any value up to N, or 0 for none, is valid. ELF32_R_INFO
        // keeps only 24 bits for the symbol.
        if (r.symbol > symbols_.size() || r.symbol > 0xFFFFFF) {
          fail_object("relocation symbol {} is not a symbol of the object", r.symbol);
        }
        const Elf32_Word info = ELF32_R_INFO(r.symbol, r.type);
        if (rela) {
          append_record(group.entries, Elf32_Rela{r.offset, info, r.addend});
        } else {
          append_record(group.entries, Elf32_Rel{r.offset, info});
        }
      }
      if (!group.entries.empty()) groups.push_back(std::move(group));
    }
  }
  for (const auto& [section, r] : relocations_) {
    // Entries of an unknown section match no group above and would be dropped, so they are refused
    // here.
    if (section == 0 || section > user_sections) fail_object("relocation of unknown section {}", section);
  }

  const bool extended = std::any_of(symbols_.begin(), symbols_.end(), needs_extended_index);
  // Index layout: 0 null, 1..N user sections, then the relocation groups, symtab, the optional
  // shndx table, strtab and shstrtab. With 2 user sections and one group, symtab is 4, strtab 5,
  // or 6 with shndx.
  const auto symtab_index = static_cast<std::uint32_t>(user_sections + 1 + groups.size());
  const std::uint32_t strtab_index = symtab_index + (extended ? 2 : 1);
  const std::uint32_t shstrtab_index = strtab_index + 1;

  // Symbol table and extended index table.
  StringTable names;
  std::vector<std::uint8_t> symtab(sizeof(Elf32_Sym), 0);
  // Each table starts with a zero entry for the null symbol.
  std::vector<std::uint8_t> shndx(extended ? sizeof(Elf32_Word) : 0, 0);
  std::uint32_t first_global = 1;
  for (std::size_t i = 0; i < symbols_.size(); ++i) {
    const SymbolSpec& s = symbols_[i];
    const bool xindex = needs_extended_index(s);
    Elf32_Sym sym{};
    sym.st_name = names.add(s.name);
    sym.st_value = s.value;
    sym.st_size = s.size;
    sym.st_info = ELF32_ST_INFO(s.binding, s.type);
    sym.st_shndx = s.special_index ? *s.special_index
                   : xindex        ? static_cast<Elf32_Half>(SHN_XINDEX)
                                   : static_cast<Elf32_Half>(s.section);
    append_record(symtab, sym);
    if (extended) append_record(shndx, static_cast<Elf32_Word>(xindex ? s.section : 0));
    // sh_info gets one past the table index of the last local symbol; spec i sits at index i + 1.
    // Locals at specs 0 and 1 give 3.
    if (s.binding == STB_LOCAL) first_global = static_cast<std::uint32_t>(i + 2);
  }

  StringTable section_names;
  // An anonymous memory file gives libelf a descriptor to write to without a file on disk.
  FileDescriptor fd(::memfd_create("ipu-elf-object", MFD_CLOEXEC));
  if (fd.get() < 0) throw ElfError::io({errno, std::generic_category()}, "in-memory object file");
  detail::clear_libelf_error();
  detail::ElfHandle elf(elf_begin(fd.get(), ELF_C_WRITE, nullptr));
  if (!elf) fail_libelf("cannot begin the object");
  Elf32_Ehdr* header = elf32_newehdr(elf.get());
  if (header == nullptr) fail_libelf("cannot create the ELF header");
  std::copy_n(ELFMAG, SELFMAG, header->e_ident);
  header->e_ident[EI_CLASS] = ELFCLASS32;
  header->e_ident[EI_DATA] = ELFDATA2LSB;
  header->e_ident[EI_VERSION] = EV_CURRENT;
  header->e_type = ET_REL;
  header->e_machine = machine_;
  header->e_version = EV_CURRENT;

  // Section bodies must stay alive until elf_update; libelf reads them there.
  std::vector<std::vector<std::uint8_t>> bodies;
  // Reserving first keeps push_back from reallocating, which would leave earlier sections' data
  // pointers dangling.
  bodies.reserve(sections_.size());
  for (const SectionSpec& spec : sections_) {
    bodies.push_back(spec.contents);
    add_elf_section(elf.get(), section_names.add(spec.name), spec, bodies.back(), ELF_T_BYTE);
  }
  // Group entries are used by libelf in place, and groups lives until after elf_update.
  for (auto& group : groups) {
    const std::string& target = sections_[group.target - 1].name;
    SectionSpec spec{
        .name = (group.rela ? ".rela" : ".rel") + target,
        .type = group.rela ? static_cast<std::uint32_t>(SHT_RELA) : static_cast<std::uint32_t>(SHT_REL),
        .flags = SHF_INFO_LINK,
        .addralign = 4,
        .entsize = static_cast<std::uint32_t>(group.rela ? sizeof(Elf32_Rela) : sizeof(Elf32_Rel)),
        .link = symtab_index,
        .info = group.target};
    add_elf_section(elf.get(), section_names.add(spec.name), spec, group.entries,
                    group.rela ? ELF_T_RELA : ELF_T_REL);
  }
  add_elf_section(elf.get(), section_names.add(".symtab"),
                  {.type = SHT_SYMTAB,
                   .addralign = 4,
                   .entsize = sizeof(Elf32_Sym),
                   .link = strtab_index,
                   .info = first_global},
                  symtab, ELF_T_SYM);
  if (extended) {
    add_elf_section(
        elf.get(), section_names.add(".symtab_shndx"),
        {.type = SHT_SYMTAB_SHNDX, .addralign = 4, .entsize = sizeof(Elf32_Word), .link = symtab_index},
        shndx, ELF_T_WORD);
  }
  add_elf_section(elf.get(), section_names.add(".strtab"), {.type = SHT_STRTAB}, names.bytes(), ELF_T_BYTE);
  const std::uint32_t shstrtab_name = section_names.add(".shstrtab");
  add_elf_section(elf.get(), shstrtab_name, {.type = SHT_STRTAB}, section_names.bytes(), ELF_T_BYTE);

  if (shstrtab_index < SHN_LORESERVE) {
    header->e_shstrndx = static_cast<Elf32_Half>(shstrtab_index);
  } else {
    // An index of SHN_LORESERVE or more does not fit e_shstrndx, so it goes into the null
    // section's sh_link and the header holds SHN_XINDEX.
    header->e_shstrndx = SHN_XINDEX;
    Elf32_Shdr* first = elf32_getshdr(elf_getscn(elf.get(), 0));
    if (first == nullptr) fail_libelf("cannot read the null section");
    first->sh_link = shstrtab_index;
  }
  if (elf_update(elf.get(), ELF_C_WRITE) < 0) fail_libelf("cannot write the object");
  // Closes the libelf handle after the write, before the file is read back.
  elf.reset();
  return read_back(fd.get());
}

}  // namespace ipu_elf
