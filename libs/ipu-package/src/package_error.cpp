// PackageError construction, display texts, debug forms and sources.
#include "ipu_package/package_error.hpp"

#include <stdexcept>

namespace ipu_package {

// The text depends on whether the failing sequence length is known. With a length, the sequence is
// reported as invalid. Without one, the input ended partway through a sequence.
Utf8Error::Utf8Error(std::size_t valid_up_to, std::optional<std::uint8_t> error_len)
    : valid_up_to_(valid_up_to),
      error_len_(error_len),
      text_(error_len
                ? fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to)
                : fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to)) {}

// A missing length prints as None and a present one as Some(n).
std::string Utf8Error::debug() const {
  std::string len = error_len_ ? fmt::format("Some({})", *error_len_) : std::string("None");
  return fmt::format("Utf8Error {{ valid_up_to: {}, error_len: {} }}", valid_up_to_, len);
}

NotInSchema::NotInSchema(std::uint16_t value)
    : value_(value),
      text_(fmt::format("Enum value or union discriminant {} was not present in the schema.", value)) {}

// Every factory below goes through this constructor. display becomes the base error text, and
// message is the detail that debug() falls back on. io_code is set only by the OS-code and
// file-error factories. source holds the underlying error object, and it is null only for Invalid.
PackageError::PackageError(Kind kind, std::string display, std::string message, std::error_code io_code,
                           std::shared_ptr<const std::exception> source)
    : ipu_common::Error(std::move(display)),
      kind_(kind),
      message_(std::move(message)),
      io_code_(io_code),
      source_(std::move(source)) {}

// The description appears both in the display text and as the runtime_error source.
PackageError PackageError::capnp(std::string description) {
  std::string display = fmt::format("Cap'n Proto error: {}", description);
  auto source = std::make_shared<const std::runtime_error>(description);
  return {Kind::Capnp, std::move(display), std::move(description), {}, std::move(source)};
}

// The message carries the OS description followed by the numeric code in parentheses.
PackageError PackageError::io(std::error_code code) {
  std::string text = fmt::format("{} (os error {})", code.message(), code.value());
  std::string display = fmt::format("I/O error: {}", text);
  return {Kind::Io, std::move(display), std::move(text), code,
          std::make_shared<const std::system_error>(code)};
}

PackageError PackageError::io(std::string message) {
  std::string display = fmt::format("I/O error: {}", message);
  auto source = std::make_shared<const std::runtime_error>(message);
  return {Kind::Io, std::move(display), std::move(message), {}, std::move(source)};
}

// The FileError is stored as the source so that debug() can find it again with dynamic_cast and
// print its own debug form.
PackageError PackageError::io(const ipu_common::FileError& error) {
  std::string display = fmt::format("I/O error: {}", error.display());
  return {Kind::Io, std::move(display), error.display(), error.code(),
          std::make_shared<const ipu_common::FileError>(error)};
}

// Utf8 and SchemaEnum leave message_ empty. debug() reads their sources instead, so these two
// factories must always set a source of the matching type.
PackageError PackageError::utf8(Utf8Error error) {
  std::string display = fmt::format("invalid UTF-8 text: {}", error.what());
  return {Kind::Utf8, std::move(display), {}, {}, std::make_shared<const Utf8Error>(std::move(error))};
}

PackageError PackageError::schema_enum(std::uint16_t value) {
  auto source = std::make_shared<const NotInSchema>(value);
  std::string display = fmt::format("unknown schema enum value: {}", source->what());
  return {Kind::SchemaEnum, std::move(display), {}, {}, std::move(source)};
}

PackageError PackageError::invalid(std::string message) {
  std::string display = fmt::format("invalid package: {}", message);
  return {Kind::Invalid, std::move(display), std::move(message), {}, nullptr};
}

// The trailing return is reached only for a value outside the enumeration.
std::string_view kind_name(PackageError::Kind kind) noexcept {
  using Kind = PackageError::Kind;
  switch (kind) {
    case Kind::Capnp:
      return "Capnp";
    case Kind::Io:
      return "Io";
    case Kind::Utf8:
      return "Utf8";
    case Kind::SchemaEnum:
      return "SchemaEnum";
    case Kind::Invalid:
      return "Invalid";
  }
  return "Invalid";
}

std::string_view PackageError::kind_name() const noexcept { return ipu_package::kind_name(kind_); }

// An Io error is rendered from its FileError source if present, otherwise from its OS code. An Io
// error built from a plain message falls through to the generic Kind(quoted message) form, as do
// Capnp and Invalid.
std::string PackageError::debug() const {
  switch (kind_) {
    case Kind::Io:
      if (const auto* file = dynamic_cast<const ipu_common::FileError*>(source_.get())) {
        return fmt::format("Io({})", file->debug());
      }
      if (io_code_) {
        return fmt::format("Io(Os {{ code: {}, message: {} }})", io_code_.value(),
                           ipu_common::debug_quote(io_code_.message()));
      }
      break;
    case Kind::Utf8:
      // The static_cast relies on utf8() having stored a Utf8Error as the source.
      return fmt::format("Utf8({})", static_cast<const Utf8Error&>(*source_).debug());
    case Kind::SchemaEnum:
      return fmt::format("SchemaEnum(NotInSchema({}))", static_cast<const NotInSchema&>(*source_).value());
    default:
      break;
  }
  return fmt::format("{}({})", kind_name(), ipu_common::debug_quote(message_));
}

}  // namespace ipu_package
