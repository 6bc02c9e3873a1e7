// Parsing and checking safetensors headers. The header is read in one pass
// of nlohmann-json's SAX interface straight into entries (no document is
// built): every look-up parses it again, so the pass is kept lean.
#include "safetensors_header.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <tuple>
#include <utility>

#include "ipu_common/checked.hpp"
#include "ipu_models/model_error.hpp"

namespace ipu_models::detail {
namespace {

using json = nlohmann::json;
using Fault = ModelError::SafeTensorsFault;

// Every header fault leaves through this throw. The SAX callbacks therefore stop the parse by
// exception rather than by returning false.
[[noreturn]] void fail(Fault fault, std::string message) {
  throw ModelError::safetensors(fault, std::move(message));
}

// This is used for a second "__metadata__" key and for a repeated tensor name. Tensor names are
// checked only after parsing, in check_unique_names.
[[noreturn]] void fail_duplicate(std::string_view name) {
  fail(Fault::Header,
       fmt::format("header is not valid JSON: duplicate key \"{}\" in the top-level object", name));
}

// One header entry as read, before its fields are checked together.
struct RawEntry {
  // The fields are optional so that finish_entry can tell a missing field from an empty list.
  std::string name;
  std::optional<std::string> dtype;
  std::optional<std::vector<std::size_t>> shape;
  std::optional<std::vector<std::size_t>> offsets;
};

// Checks one entry's fields together, makes its offsets absolute.
SafeTensorsEntry finish_entry(RawEntry raw, std::size_t data_start, std::size_t data_size) {
  const std::string& name = raw.name;
  // Missing fields are reported in the order dtype, shape, data_offsets.
  if (!raw.dtype) fail(Fault::Header, fmt::format("tensor \"{}\" has no \"dtype\"", name));
  if (!raw.shape) fail(Fault::Header, fmt::format("tensor \"{}\" has no \"shape\"", name));
  if (!raw.offsets) fail(Fault::Header, fmt::format("tensor \"{}\" has no \"data_offsets\"", name));
  std::size_t element_size = safetensors_dtype_size(*raw.dtype);
  if (element_size == 0)
    fail(Fault::Header, fmt::format("tensor \"{}\": unknown dtype \"{}\"", name, *raw.dtype));
  // An empty shape gives 1 element (a scalar), and any zero dimension gives 0 elements. A product
  // that overflows is a Header fault.
  std::size_t elements = 1;
  for (std::size_t dim : *raw.shape) {
    auto product = ipu_common::checked_mul(elements, dim);
    if (!product) fail(Fault::Header, fmt::format("tensor \"{}\": element count overflow", name));
    elements = *product;
  }
  if (raw.offsets->size() != 2) {
    fail(Fault::Header, fmt::format("tensor \"{}\": data_offsets is not a list of two offsets", name));
  }
  // The offsets are relative to the start of the data area. For example, with a 100-byte data
  // area, [40, 120] fails as a Layout fault.
  const std::size_t begin = (*raw.offsets)[0], end = (*raw.offsets)[1];
  if (end < begin || end > data_size) {
    fail(Fault::Layout, fmt::format("tensor \"{}\": data_offsets [{}, {}] lie outside the {}-byte data area",
                                    name, begin, end, data_size));
  }
  // The byte span must match the element count times the element size exactly. For example, F32
  // with shape [2, 3] needs 6 × 4 = 24 bytes, so offsets [0, 24] pass and [0, 20] fail.
  auto bytes = ipu_common::checked_mul(elements, element_size);
  if (!bytes || *bytes != end - begin) {
    fail(Fault::Layout, fmt::format("tensor \"{}\": {} bytes of data for {} {} elements", name, end - begin,
                                    elements, *raw.dtype));
  }
  // begin and end are stored as absolute file offsets by adding data_start.
  return SafeTensorsEntry{std::move(raw.name), std::move(*raw.dtype), std::move(*raw.shape),
                          data_start + begin, data_start + end};
}

// SAX events of the header: a top-level object of tensor entries (objects
// with "dtype", "shape" and "data_offsets"; other fields are skipped) and an
// optional "__metadata__" object of strings. Faults throw ModelError.
class HeaderReader {
 public:
  // Reserving one entry per 128 header bytes is only a capacity hint; it has no effect on parsing.
  HeaderReader(std::size_t data_start, std::size_t data_size, std::size_t expected_entries)
      : data_start_(data_start), data_size_(data_size) {
    entries_.reserve(expected_entries);
  }

  // Scalar events are passed to value() with a short description that is used only in error
  // messages.
  bool null() { return value("null"); }
  bool boolean(bool) { return value("boolean"); }
  bool number_integer(json::number_integer_t v) { return value(fmt::format("integer {}", v)); }
  bool number_float(json::number_float_t v, const json::string_t&) {
    return value(fmt::format("floating point {}", v));
  }
  bool binary(json::binary_t&) { return value("binary"); }
  bool number_unsigned(json::number_unsigned_t v);
  bool string(json::string_t& v);
  bool start_object(std::size_t);
  bool key(json::string_t& name);
  bool end_object();
  bool start_array(std::size_t);
  bool end_array();
  // The parser's message loses its library prefix, as in DocumentBuilder. Then it is thrown rather
  // than returned as false.
  bool parse_error(std::size_t, const std::string&, const json::exception& ex) {
    std::string_view text = ex.what();
    if (auto close = text.find("] "); text.starts_with("[json.exception.") && close != text.npos) {
      text.remove_prefix(close + 2);
    }
    fail(Fault::Header, fmt::format("header is not valid JSON: {}", text));
  }

  std::vector<SafeTensorsEntry> take() { return std::move(entries_); }

 private:
  // Where the parser stands.
  enum class Place { Start, Root, Entry, Metadata, List, Skip, Done };
  // Field records which key of the current entry the next value belongs to. Values of Other keys
  // are skipped.
  enum class Field { None, Dtype, Shape, Offsets, Other };

  bool value(std::string_view what);
  std::string field_name() const { return field_ == Field::Shape ? "shape" : "data_offsets"; }
  // Keys of an entry or of the metadata object (few each).
  void check_unique(std::vector<std::string>& seen, const std::string& key, const std::string& object) {
    if (std::ranges::find(seen, key) != seen.end()) {
      fail(Fault::Header,
           fmt::format("header is not valid JSON: duplicate key \"{}\" in object \"{}\"", key, object));
    }
    seen.push_back(key);
  }

  std::size_t data_start_;
  std::size_t data_size_;
  Place place_ = Place::Start;
  Field field_ = Field::None;
  bool metadata_next_ = false;  // the pending top-level key is "__metadata__"
  // skip_depth_ counts the open containers inside an ignored entry field. skip_return_ is the
  // place to go back to when that count reaches zero.
  std::size_t skip_depth_ = 0;
  Place skip_return_ = Place::Entry;
  RawEntry entry_;
  std::vector<std::size_t> list_;
  std::vector<std::string> entry_keys_;
  std::vector<std::string> metadata_keys_;
  bool seen_metadata_ = false;
  std::vector<SafeTensorsEntry> entries_;
};

// value() decides whether a scalar, or a container that was refused, is allowed at the current
// place. It accepts only a null "__metadata__" at the root, any value of an unknown entry field,
// and anything inside a skipped value. Every other case throws a message that names where the
// value stood.
bool HeaderReader::value(std::string_view what) {
  switch (place_) {
    case Place::Start:
      fail(Fault::Header, "header is not a JSON object");
    case Place::Root:
      // A null "__metadata__" is accepted and treated as no metadata.
      if (metadata_next_ && what == "null") return true;
      if (metadata_next_) fail(Fault::Header, "\"__metadata__\" is not an object of strings");
      fail(Fault::Header, fmt::format("tensor \"{}\" is not an object", entry_.name));
    case Place::Entry:
      if (field_ == Field::Other) return true;
      if (field_ == Field::Dtype)
        fail(Fault::Header, fmt::format("tensor \"{}\": dtype is not a string", entry_.name));
      fail(Fault::Header, fmt::format("tensor \"{}\": {} is not a list", entry_.name, field_name()));
    case Place::Metadata:
      fail(Fault::Header,
           fmt::format("\"__metadata__\" value \"{}\" is not a string", metadata_keys_.back()));
    case Place::List:
      fail(Fault::Header, fmt::format("tensor \"{}\": {} holds {}, expected a non-negative integer",
                                      entry_.name, field_name(), what));
    case Place::Skip:
      return true;
    case Place::Done:
      break;
  }
  // This is reached only from Done, meaning a value event after the root object closed.
  fail(Fault::Header, "header holds more than one JSON value");
}

bool HeaderReader::number_unsigned(json::number_unsigned_t v) {
  // Only non-negative integers inside a shape or data_offsets list are collected. A negative
  // integer arrives through number_integer and fails in value().
  if (place_ != Place::List) return value(fmt::format("integer {}", v));
  auto size = ipu_common::checked_cast<std::size_t>(v);
  if (!size)
    fail(Fault::Header,
         fmt::format("tensor \"{}\": {} value does not fit a size", entry_.name, field_name()));
  list_.push_back(*size);
  return true;
}

bool HeaderReader::string(json::string_t& v) {
  // A repeated "dtype" key has already been refused by check_unique, so this assignment happens at
  // most once per entry.
  if (place_ == Place::Entry && field_ == Field::Dtype) {
    entry_.dtype = std::move(v);
    return true;
  }
  // Metadata values may be any string; they are checked only for being strings and are then
  // dropped.
  if (place_ == Place::Metadata) return true;
  return value(v.size() <= 40 ? fmt::format("string \"{}\"", v) : std::string("string"));
}

// The first object becomes the root. An object under a top-level key opens either an entry or the
// metadata. An object under an unknown entry field starts skipping at depth 1.
bool HeaderReader::start_object(std::size_t) {
  switch (place_) {
    case Place::Start:
      place_ = Place::Root;
      return true;
    case Place::Root:
      if (metadata_next_) {
        place_ = Place::Metadata;
        metadata_keys_.clear();
      } else {
        place_ = Place::Entry;
        entry_keys_.clear();
      }
      return true;
    case Place::Entry:
      if (field_ != Field::Other) return value("object");
      skip_return_ = Place::Entry;
      place_ = Place::Skip;
      skip_depth_ = 1;
      return true;
    case Place::Skip:
      ++skip_depth_;
      return true;
    default:
      // Objects inside lists, inside metadata, or after the root has closed are refused by
      // value().
      return value("object");
  }
}

// Lists are accepted only for shape and data_offsets. A nested array inside such a list falls
// through to value() and fails.
bool HeaderReader::start_array(std::size_t) {
  if (place_ == Place::Entry && (field_ == Field::Shape || field_ == Field::Offsets)) {
    place_ = Place::List;
    list_.clear();
    return true;
  }
  if (place_ == Place::Entry && field_ == Field::Other) {
    skip_return_ = Place::Entry;
    place_ = Place::Skip;
    skip_depth_ = 1;
    return true;
  }
  if (place_ == Place::Skip) {
    ++skip_depth_;
    return true;
  }
  return value("array");
}

bool HeaderReader::key(json::string_t& name) {
  switch (place_) {
    case Place::Root:
      // std::exchange returns the previous flag, so only a second "__metadata__" key fails here.
      // Repeated tensor names are found later.
      if (name == "__metadata__" && std::exchange(seen_metadata_, true)) fail_duplicate(name);
      metadata_next_ = name == "__metadata__";
      // entry_ is reset for every top-level key, including "__metadata__", so that error messages
      // name the current key.
      entry_ = RawEntry{std::move(name), {}, {}, {}};
      return true;
    case Place::Entry:
      check_unique(entry_keys_, name, entry_.name);
      field_ = name == "dtype"          ? Field::Dtype
               : name == "shape"        ? Field::Shape
               : name == "data_offsets" ? Field::Offsets
                                        : Field::Other;
      return true;
    case Place::Metadata:
      check_unique(metadata_keys_, name, "__metadata__");
      return true;
    default:
      return true;  // keys of skipped objects
  }
}

// Closing an entry runs finish_entry at once, so the first malformed entry in document order is
// the one reported. Closing the root moves to Done.
bool HeaderReader::end_object() {
  switch (place_) {
    case Place::Root:
      place_ = Place::Done;
      return true;
    case Place::Entry:
      entries_.push_back(finish_entry(std::move(entry_), data_start_, data_size_));
      place_ = Place::Root;
      return true;
    case Place::Metadata:
      place_ = Place::Root;
      return true;
    default:
      // A closing object in Skip shares the depth counting in end_array. Lists never hold objects,
      // because start_object refuses them there.
      return end_array();
  }
}

bool HeaderReader::end_array() {
  if (place_ == Place::List) {
    (field_ == Field::Shape ? entry_.shape : entry_.offsets) = std::move(list_);
    list_ = {};
    place_ = Place::Entry;
  } else if (place_ == Place::Skip && --skip_depth_ == 0) {
    place_ = skip_return_;
  }
  return true;
}

// Tensor names are unique (checked on a sorted list of views).
void check_unique_names(const std::vector<SafeTensorsEntry>& entries) {
  // The views point into the entries' names and stay valid because entries is not changed here.
  // After sorting, equal names sit next to each other.
  std::vector<std::string_view> names;
  names.reserve(entries.size());
  for (const SafeTensorsEntry& e : entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  if (auto it = std::adjacent_find(names.begin(), names.end()); it != names.end()) fail_duplicate(*it);
}

// In offset order, each tensor must start where the previous one ended, the
// first at the start of the data area and the last ending at the file's end.
void check_coverage(const std::vector<SafeTensorsEntry>& entries, std::size_t data_start,
                    std::size_t file_size) {
  // The check begins at the start of the data area. For example, with data_start 100 and a file
  // size of 200, the tensors [100,124), [124,124) and [124,200) pass, but a next tensor starting
  // at 130 instead of 124 fails.
  std::size_t expected = data_start;
  for (const SafeTensorsEntry& e : entries) {
    if (e.begin != expected) {
      fail(Fault::Layout,
           fmt::format("tensor \"{}\" starts at data byte {}, expected {}: tensors must follow one another "
                       "without gaps or overlaps",
                       e.name, e.begin - data_start, expected - data_start));
    }
    expected = e.end;
  }
  // Trailing bytes after the last tensor are refused. With no tensors at all, the data area must
  // be empty.
  if (expected != file_size) {
    fail(Fault::Layout, fmt::format("tensors end at data byte {}, but the data area holds {} bytes",
                                    expected - data_start, file_size - data_start));
  }
}

}  // namespace

// The result is the byte width of a dtype name. An unknown name gives 0, which finish_entry
// reports as an unknown dtype. The table of 15 names is searched linearly.
std::size_t safetensors_dtype_size(std::string_view dtype) noexcept {
  static constexpr std::array<std::pair<std::string_view, std::size_t>, 15> kSizes = {{
      {"BOOL", 1},
      {"U8", 1},
      {"I8", 1},
      {"F8_E5M2", 1},
      {"F8_E4M3", 1},
      {"I16", 2},
      {"U16", 2},
      {"F16", 2},
      {"BF16", 2},
      {"I32", 4},
      {"U32", 4},
      {"F32", 4},
      {"F64", 8},
      {"I64", 8},
      {"U64", 8},
  }};
  for (const auto& [name, size] : kSizes) {
    if (name == dtype) return size;
  }
  return 0;
}

std::vector<SafeTensorsEntry> parse_safetensors_header(std::span<const std::byte> file) {
  if (file.size() < 8) {
    fail(Fault::Header,
         fmt::format("file of {} bytes is too short for the 8-byte header length", file.size()));
  }
  std::uint64_t header_size = 0;
  // The first 8 bytes are an unsigned 64-bit little-endian length, built from byte 7 down to byte
  // 0. For example, the bytes 16, 0, 0, 0, 0, 0, 0, 0 give 16.
  for (int i = 7; i >= 0; --i) header_size = (header_size << 8) | std::to_integer<std::uint64_t>(file[i]);
  if (header_size > kMaxSafeTensorsHeader) {
    fail(Fault::Header,
         fmt::format("header length {} exceeds the limit of {} bytes", header_size, kMaxSafeTensorsHeader));
  }
  // file.size() is at least 8 here, so the subtraction cannot wrap. Passing this check means the
  // cast to size_t is exact and data_start ≤ file.size().
  if (header_size > file.size() - 8) {
    fail(Fault::Header,
         fmt::format("header length {} runs past the end of the {}-byte file", header_size, file.size()));
  }
  const std::size_t data_start = 8 + static_cast<std::size_t>(header_size);
  std::string_view text(reinterpret_cast<const char*>(file.data() + 8),
                        static_cast<std::size_t>(header_size));
  HeaderReader reader(data_start, file.size() - data_start, header_size / 128);
  // Faults normally throw from inside the callbacks; this generic message covers any other false
  // return.
  if (!json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json, /*strict=*/true)) {
    fail(Fault::Header, "header is not valid JSON");
  }
  std::vector<SafeTensorsEntry> entries = reader.take();
  check_unique_names(entries);
  // Offset order; zero-length tensors at one offset by name.
  std::sort(entries.begin(), entries.end(), [](const SafeTensorsEntry& a, const SafeTensorsEntry& b) {
    return std::tie(a.begin, a.end, a.name) < std::tie(b.begin, b.end, b.name);
  });
  // Coverage is checked after sorting, so tensors may appear in any order in the header.
  check_coverage(entries, data_start, file.size());
  return entries;
}

}  // namespace ipu_models::detail
