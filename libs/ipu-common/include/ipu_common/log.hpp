// Structured logging facade used by every component. An event has a level, a
// target (the component's module path, "ipu_compiler::placement"), a message
// and named fields. Events go through per-sink filters to standard output (as
// text lines or one JSON object per line, written through spdlog) and to any
// capture sinks that tests install.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ipu_common::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3 };

std::string_view level_name(Level level) noexcept;  // "TRACE", "DEBUG", "INFO", "WARN"

using FieldValue = std::variant<bool, std::int64_t, std::uint64_t, double, std::string>;

// One named field; integers keep their signedness, texts are copied.
struct Field {
  std::string name;
  FieldValue value;

  template <typename T>
  Field(std::string_view n, T v) : name(n), value(convert(std::move(v))) {}

 private:
  template <typename T>
  static FieldValue convert(T v) {
    if constexpr (std::same_as<T, bool>) {
      return v;
    } else if constexpr (std::signed_integral<T>) {
      return static_cast<std::int64_t>(v);
    } else if constexpr (std::unsigned_integral<T>) {
      return static_cast<std::uint64_t>(v);
    } else if constexpr (std::floating_point<T>) {
      return static_cast<double>(v);
    } else {
      return std::string(std::string_view(v));
    }
  }
};

// An open span as events inside it carry it: its name and fields.
struct SpanContext {
  std::string name;
  std::vector<Field> fields;
};

struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  // Where in this codebase the event was raised (file name and line).
  std::string file = {};
  std::uint32_t line = 0;
  // The spans open on the emitting thread, outermost first (filled by emit).
  std::vector<SpanContext> spans = {};

  // The value of a field by name, or nullptr.
  const FieldValue* field(std::string_view name) const;
};

// Which events pass: a default level plus per-target levels, written as
// "info,ipu_compiler=debug". A target level applies to the target and to every
// module below it ("ipu_compiler" covers "ipu_compiler::placement"); the
// longest matching target wins. Levels: trace, debug, info, warn; "error",
// "critical" and "off" let none of this system's events through.
class Filter {
 public:
  Filter() = default;  // info for every target
  // Parses a filter text; unknown level words throw std::invalid_argument.
  static Filter parse(std::string_view spec);
  static Filter everything();

  bool enabled(Level level, std::string_view target) const;

 private:
  static constexpr int kOff = 4;
  int default_level_ = static_cast<int>(Level::Info);
  std::vector<std::pair<std::string, int>> targets_;
};

enum class Format { Text, Json };

// A destination of events.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Event& event) = 0;
};

// Sets up the standard-output sink: filter, line format and colour.
void configure_stdout(Filter filter, Format format, bool color);

// Renders an event as the text line or the JSON object of the standard-output
// sink (without the trailing newline). The JSON object also names the event's
// source file and line. The text form has no timestamp when `with_time` is
// false, which tests use.
std::string render(const Event& event, Format format, bool color, bool with_time = true);

// True when any sink would take an event of this level and target; use it to
// skip building fields on hot paths.
bool enabled(Level level, std::string_view target);

void emit(Event event);

inline void event(Level level, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {},
                  std::source_location where = std::source_location::current()) {
  if (!enabled(level, target)) return;
  emit(Event{level, std::string(target), std::string(message), std::vector<Field>(fields), where.file_name(),
             where.line()});
}
inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {},
                  std::source_location where = std::source_location::current()) {
  event(Level::Trace, target, message, fields, where);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {},
                  std::source_location where = std::source_location::current()) {
  event(Level::Debug, target, message, fields, where);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {},
                 std::source_location where = std::source_location::current()) {
  event(Level::Info, target, message, fields, where);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {},
                 std::source_location where = std::source_location::current()) {
  event(Level::Warn, target, message, fields, where);
}

// A named scope with fields: every event emitted on this thread while the
// span is alive carries its name and fields (after those of the spans that
// enclose it). Spans nest; they close in reverse order of opening, on every
// path out of their scope. The text form writes an event inside spans as
// "LEVEL outer{field=value}:inner{...}: target: message ..."; the JSON form
// adds "spans" (outermost first, each {"name": ..., "fields": {...}}) and "span"
// (the innermost).
class Span {
 public:
  explicit Span(std::string_view name, std::initializer_list<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
};

// A sink that keeps events in memory while it is alive (tests). It takes every
// event that its own filter lets through, whatever the standard-output filter.
class ScopedCapture {
 public:
  explicit ScopedCapture(Filter filter = Filter::everything());
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  std::vector<Event> events() const;
  // Events whose message equals `message`.
  std::vector<Event> find(std::string_view message) const;

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ipu_common::log
