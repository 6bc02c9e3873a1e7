// Parsing and checking safetensors headers.
#include "safetensors_header.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "ipu_common/checked.hpp"
#include "ipu_models/model_error.hpp"
#include "json_document.hpp"

namespace ipu_models::detail {
namespace {

using nlohmann::json;
using Fault = ModelError::SafeTensorsFault;

[[noreturn]] void fail(Fault fault, std::string message) {
  throw ModelError::safetensors(fault, std::move(message));
}

std::size_t read_unsigned(const json& value, std::string_view name, std::string_view field) {
  if (!value.is_number_unsigned()) {
    fail(Fault::Header, fmt::format("tensor \"{}\": {} holds {}, expected a non-negative integer", name, field,
                                    describe_json_value(value)));
  }
  auto size = ipu_common::checked_cast<std::size_t>(value.get<std::uint64_t>());
  if (!size) fail(Fault::Header, fmt::format("tensor \"{}\": {} value does not fit a size", name, field));
  return *size;
}

const json& require_field(const json& entry, std::string_view name, std::string_view field) {
  auto it = entry.find(field);
  if (it == entry.end()) fail(Fault::Header, fmt::format("tensor \"{}\" has no \"{}\"", name, field));
  return *it;
}

void check_metadata(const json& metadata) {
  if (metadata.is_null()) return;
  if (!metadata.is_object()) fail(Fault::Header, "\"__metadata__\" is not an object of strings");
  for (const auto& [key, value] : metadata.items()) {
    if (!value.is_string()) fail(Fault::Header, fmt::format("\"__metadata__\" value \"{}\" is not a string", key));
  }
}

// One tensor entry, with its offsets made absolute and its size checked.
SafeTensorsEntry read_entry(const std::string& name, const json& entry, std::size_t data_start,
                            std::size_t data_size) {
  if (!entry.is_object()) fail(Fault::Header, fmt::format("tensor \"{}\" is not an object", name));
  SafeTensorsEntry out;
  out.name = name;
  const json& dtype = require_field(entry, name, "dtype");
  if (!dtype.is_string()) fail(Fault::Header, fmt::format("tensor \"{}\": dtype is not a string", name));
  out.dtype = dtype.get<std::string>();
  std::size_t element_size = safetensors_dtype_size(out.dtype);
  if (element_size == 0) fail(Fault::Header, fmt::format("tensor \"{}\": unknown dtype \"{}\"", name, out.dtype));

  const json& shape = require_field(entry, name, "shape");
  if (!shape.is_array()) fail(Fault::Header, fmt::format("tensor \"{}\": shape is not a list", name));
  std::size_t elements = 1;
  for (const json& dim : shape) {
    out.shape.push_back(read_unsigned(dim, name, "shape"));
    auto product = ipu_common::checked_mul(elements, out.shape.back());
    if (!product) fail(Fault::Header, fmt::format("tensor \"{}\": element count overflow", name));
    elements = *product;
  }

  const json& offsets = require_field(entry, name, "data_offsets");
  if (!offsets.is_array() || offsets.size() != 2) {
    fail(Fault::Header, fmt::format("tensor \"{}\": data_offsets is not a list of two offsets", name));
  }
  std::size_t begin = read_unsigned(offsets[0], name, "data_offsets");
  std::size_t end = read_unsigned(offsets[1], name, "data_offsets");
  if (end < begin || end > data_size) {
    fail(Fault::Layout, fmt::format("tensor \"{}\": data_offsets [{}, {}] lie outside the {}-byte data area", name,
                                    begin, end, data_size));
  }
  auto bytes = ipu_common::checked_mul(elements, element_size);
  if (!bytes || *bytes != end - begin) {
    fail(Fault::Layout, fmt::format("tensor \"{}\": {} bytes of data for {} {} elements", name, end - begin,
                                    elements, out.dtype));
  }
  out.begin = data_start + begin;
  out.end = data_start + end;
  return out;
}

// In offset order, each tensor must start where the previous one ended, the
// first at the start of the data area and the last ending at the file's end.
void check_coverage(const std::vector<SafeTensorsEntry>& entries, std::size_t data_start, std::size_t file_size) {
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
  if (expected != file_size) {
    fail(Fault::Layout, fmt::format("tensors end at data byte {}, but the data area holds {} bytes",
                                    expected - data_start, file_size - data_start));
  }
}

}  // namespace

std::size_t safetensors_dtype_size(std::string_view dtype) noexcept {
  static constexpr std::array<std::pair<std::string_view, std::size_t>, 15> kSizes = {{
      {"BOOL", 1}, {"U8", 1}, {"I8", 1}, {"F8_E5M2", 1}, {"F8_E4M3", 1},
      {"I16", 2}, {"U16", 2}, {"F16", 2}, {"BF16", 2},
      {"I32", 4}, {"U32", 4}, {"F32", 4},
      {"F64", 8}, {"I64", 8}, {"U64", 8},
  }};
  for (const auto& [name, size] : kSizes) {
    if (name == dtype) return size;
  }
  return 0;
}

std::vector<SafeTensorsEntry> parse_safetensors_header(std::span<const std::byte> file) {
  if (file.size() < 8) {
    fail(Fault::Header, fmt::format("file of {} bytes is too short for the 8-byte header length", file.size()));
  }
  std::uint64_t header_size = 0;
  for (int i = 7; i >= 0; --i) header_size = (header_size << 8) | std::to_integer<std::uint64_t>(file[i]);
  if (header_size > kMaxSafeTensorsHeader) {
    fail(Fault::Header, fmt::format("header length {} exceeds the limit of {} bytes", header_size,
                                    kMaxSafeTensorsHeader));
  }
  if (header_size > file.size() - 8) {
    fail(Fault::Header, fmt::format("header length {} runs past the end of the {}-byte file", header_size,
                                    file.size()));
  }
  std::size_t data_start = 8 + static_cast<std::size_t>(header_size);
  std::string_view text(reinterpret_cast<const char*>(file.data() + 8), static_cast<std::size_t>(header_size));
  JsonParseResult parsed = parse_json_document(text);
  if (parsed.error) fail(Fault::Header, fmt::format("header is not valid JSON: {}", *parsed.error));
  if (!parsed.value.is_object()) fail(Fault::Header, "header is not a JSON object");

  std::vector<SafeTensorsEntry> entries;
  entries.reserve(parsed.value.size());
  for (const auto& [name, entry] : parsed.value.items()) {
    if (name == "__metadata__") {
      check_metadata(entry);
      continue;
    }
    entries.push_back(read_entry(name, entry, data_start, file.size() - data_start));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const SafeTensorsEntry& a, const SafeTensorsEntry& b) {
    return std::pair(a.begin, a.end) < std::pair(b.begin, b.end);
  });
  check_coverage(entries, data_start, file.size());
  return entries;
}

}  // namespace ipu_models::detail
