// SAX handler that builds a document while rejecting duplicate keys.
#include "json_document.hpp"

#include <fmt/format.h>

#include <vector>

namespace ipu_models::detail {
namespace {

using json = nlohmann::json;

// Nested containers are tracked on a stack whose entries point into root_. Each value is placed in
// the innermost open container. Only the top of the stack is ever changed, so the pointers held
// deeper in the stack stay valid. A false return from any callback stops the parse, with error_
// holding the reason.
class DocumentBuilder {
 public:
  bool null() { return place(json(nullptr)); }
  bool boolean(bool v) { return place(json(v)); }
  bool number_integer(json::number_integer_t v) { return place(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return place(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return place(json(v)); }
  bool string(json::string_t& v) { return place(json(std::move(v))); }
  bool binary(json::binary_t& v) { return place(json(json::binary_t(std::move(v)))); }

  bool start_object(std::size_t) { return open(json::object()); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() { return close(); }

  // The check looks at the keys of the object built so far, so the first occurrence is kept and
  // the parse stops at the second. For example, {"a":1,"a":2} reports: duplicate key "a" in the
  // top-level object.
  bool key(json::string_t& name) {
    json& object = *stack_.back().value;
    if (object.contains(name)) {
      error_ = fmt::format("duplicate key \"{}\" in {}", name, object_path());
      return false;
    }
    pending_key_ = std::move(name);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) {
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    std::string_view text = ex.what();
    // The prefix is removed only when the text starts with "[json.exception." and contains "] ";
    // any other message is kept whole.
    if (auto close = text.find("] "); text.starts_with("[json.exception.") && close != text.npos) {
      text.remove_prefix(close + 2);
    }
    error_ = std::string(text);
    return false;
  }

  json take_root() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  struct Open {
    json* value;
    std::string key;  // the key under which this container sits in its parent
  };

  json* insert(json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    // The parent is either an array, which is appended to, or an object, whose slot is the key
    // given by the preceding key event.
    json& parent = *stack_.back().value;
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    json& slot = parent[pending_key_];
    slot = std::move(value);
    return &slot;
  }

  bool place(json value) {
    insert(std::move(value));
    return true;
  }

  bool open(json container) {
    // The key is recorded only when the parent is an object. Array elements and the root get an
    // empty key, which object_path shows as "[]".
    std::string key = !stack_.empty() && stack_.back().value->is_object() ? pending_key_ : std::string();
    json* slot = insert(std::move(container));
    stack_.push_back(Open{slot, std::move(key)});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  // Entry 0 is the root, so it is skipped. For example, with the stack root → "vision_config" the
  // duplicate is reported in object "vision_config". An object inside an array under "a" gives
  // object "a.[]".
  std::string object_path() const {
    if (stack_.size() <= 1) return "the top-level object";
    std::string path;
    for (std::size_t i = 1; i < stack_.size(); ++i) {
      if (!path.empty()) path += '.';
      path += stack_[i].key.empty() ? std::string("[]") : stack_[i].key;
    }
    return fmt::format("object \"{}\"", path);
  }

  json root_;
  std::vector<Open> stack_;
  std::string pending_key_;
  std::string error_;
};

}  // namespace

JsonParseResult parse_json_document(std::string_view text) {
  DocumentBuilder builder;
  // With strict set, any text other than whitespace after the first value fails the parse.
  bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, /*strict=*/true);
  if (!ok) {
    // If the parse fails without the builder having set error_, "malformed JSON" is used instead.
    return JsonParseResult{json(), builder.error().empty() ? std::string("malformed JSON") : builder.error()};
  }
  return JsonParseResult{builder.take_root(), std::nullopt};
}

std::string describe_json_value(const nlohmann::json& value) {
  switch (value.type()) {
    case json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      // Strings longer than 40 characters are named only "string", which keeps messages short.
      return s.size() <= 40 ? fmt::format("string \"{}\"", s) : std::string("string");
    }
    case json::value_t::number_float:
      return fmt::format("floating point {}", value.get<double>());
    case json::value_t::number_integer:
      return fmt::format("integer {}", value.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return fmt::format("integer {}", value.get<std::uint64_t>());
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::null:
      return "null";
    // The remaining value types, such as binary, all fall back to "value".
    default:
      return "value";
  }
}

}  // namespace ipu_models::detail
