// Strict JSON parsing for the model reader: one JSON value (whitespace may
// follow it), parsed through nlohmann-json's SAX interface into a document,
// with a key given twice in any object rejected (the document parser would
// silently keep the last one). Used by config.json and safetensors headers.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace ipu_models::detail {

struct JsonParseResult {
  nlohmann::json value;
  // Set when the text is not one well-formed JSON value with unique keys:
  // the parser's message with its line and column, or the duplicate key
  // with the path of its object.
  std::optional<std::string> error;
};

JsonParseResult parse_json_document(std::string_view text);

// A short name of a JSON value's kind for messages: "string \"abc\"",
// "floating point 1.5", "integer -3", "array", "object", "boolean", "null".
std::string describe_json_value(const nlohmann::json& value);

}  // namespace ipu_models::detail
