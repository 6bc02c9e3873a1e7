/*
 * The inline helpers ask enabled() before building an event, then emit() prepends the calling
 * thread's open spans and passes the event to every registered sink whose filter lets it through.
 * The registry is one process-wide list of sinks. The standard-output entry, marked by a null
 * owner, is created first and replaced by configure_stdout. Captures add entries keyed by their
 * Impl's address and remove them on destruction. Spans live on a thread-local stack pushed and
 * popped by Span, and render() turns an event into the text or JSON line.
 */
#include "ipu_common/log.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <stdexcept>

namespace ipu_common::log {

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
  }
  // Reached only for a value outside the four named levels.
  return "INFO";
}

const FieldValue* Event::field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

namespace {

// Case-insensitive, with "warning" and "err" as aliases. Every blocking word maps to 4, the same
// value as kOff.
int parse_level(std::string_view word) {
  std::string lower(word);
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "trace") return 0;
  if (lower == "debug") return 1;
  if (lower == "info") return 2;
  if (lower == "warn" || lower == "warning") return 3;
  if (lower == "error" || lower == "err" || lower == "critical" || lower == "off") return 4;
  throw std::invalid_argument(fmt::format("unknown log level \"{}\"", word));
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Matches only at a "::" boundary: "ipu_compiler" covers "ipu_compiler" and
// "ipu_compiler::placement" but not "ipu_compilerx".
bool target_covers(std::string_view filter_target, std::string_view target) {
  if (!target.starts_with(filter_target)) return false;
  if (target.size() == filter_target.size()) return true;
  return target.substr(filter_target.size()).starts_with("::");
}

}  // namespace

// Items are split on commas and trimmed, and empty ones are skipped. The <= bound visits the item
// after the last comma, and an empty spec keeps the info default. A bare word sets the default,
// and a later one overrides it. "info,ipu_compiler=debug" gives default 2 and targets
// [("ipu_compiler", 1)].
Filter Filter::parse(std::string_view spec) {
  Filter out;
  std::size_t pos = 0;
  while (pos <= spec.size()) {
    auto comma = spec.find(',', pos);
    if (comma == std::string_view::npos) comma = spec.size();
    auto item = trim(spec.substr(pos, comma - pos));
    pos = comma + 1;
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      out.default_level_ = parse_level(item);
    } else {
      auto target = trim(item.substr(0, eq));
      out.targets_.emplace_back(std::string(target), parse_level(trim(item.substr(eq + 1))));
    }
  }
  return out;
}

Filter Filter::everything() {
  Filter out;
  out.default_level_ = 0;
  return out;
}

// The longest covering target sets the threshold, and with >= a repeated target's last entry wins.
// Example: with ipu_compiler=debug and ipu_compiler::placement=warn, Info on
// "ipu_compiler::placement::x" meets threshold 3 and is dropped. A threshold of 4 blocks
// everything.
bool Filter::enabled(Level level, std::string_view target) const {
  int threshold = default_level_;
  std::size_t best = 0;
  bool matched = false;
  for (const auto& [name, lvl] : targets_) {
    if (target_covers(name, target) && (!matched || name.size() >= best)) {
      threshold = lvl;
      best = name.size();
      matched = true;
    }
  }
  return threshold < kOff && static_cast<int>(level) >= threshold;
}

namespace {

// Strings go out unquoted, and bools as true or false.
std::string field_text(const FieldValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::same_as<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::same_as<T, std::string>) {
          return v;
        } else {
          return fmt::format("{}", v);
        }
      },
      value);
}

nlohmann::json field_json(const FieldValue& value) {
  return std::visit([](const auto& v) { return nlohmann::json(v); }, value);
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace:
      return "\x1b[35m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Warn:
      return "\x1b[33m";
  }
  return "";
}

std::string timestamp() {
  auto now = std::chrono::system_clock::now();
  auto micros = std::chrono::time_point_cast<std::chrono::microseconds>(now);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", micros);
}

}  // namespace

namespace {

// Per-thread stack, so an event carries only spans opened on the thread that emits it. Span's
// destructor pops the top, so spans must close in reverse order on the thread that opened them.
thread_local std::vector<SpanContext> open_spans;

nlohmann::json span_json(const SpanContext& span) {
  nlohmann::json fields = nlohmann::json::object();
  for (const auto& f : span.fields) fields[f.name] = field_json(f.value);
  nlohmann::json out = nlohmann::json::object();
  out["name"] = span.name;
  out["fields"] = std::move(fields);
  return out;
}

}  // namespace

Span::Span(std::string_view name, std::initializer_list<Field> fields) {
  open_spans.push_back(SpanContext{std::string(name), std::vector<Field>(fields)});
}

Span::~Span() { open_spans.pop_back(); }

std::string render(const Event& event, Format format, bool color, bool with_time) {
  if (format == Format::Json) {
    nlohmann::json fields = nlohmann::json::object();
    for (const auto& f : event.fields) fields[f.name] = field_json(f.value);
    nlohmann::json line = nlohmann::json::object();
    if (with_time) line["timestamp"] = timestamp();
    line["level"] = level_name(event.level);
    line["target"] = event.target;
    line["message"] = event.message;
    line["fields"] = std::move(fields);
    if (!event.spans.empty()) {
      nlohmann::json spans = nlohmann::json::array();
      for (const auto& span : event.spans) spans.push_back(span_json(span));
      // "span" is copied from the last element before the array is moved into "spans".
      line["span"] = spans.back();
      line["spans"] = std::move(spans);
    }
    if (!event.file.empty()) {
      line["file"] = event.file;
      line["line"] = event.line;
    }
    // The replace handler swaps invalid UTF-8 in texts for a replacement character instead of
    // throwing. Fields with the same name keep only the last one here, while the text form prints
    // both.
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  std::string out;
  if (with_time) {
    out += timestamp();
    out += ' ';
  }
  // The level is right-aligned to five characters (" INFO"), with colour codes and a reset around
  // it when colour is on.
  if (color) {
    fmt::format_to(std::back_inserter(out), "{}{:>5}\x1b[0m ", level_colour(event.level),
                   level_name(event.level));
  } else {
    fmt::format_to(std::back_inserter(out), "{:>5} ", level_name(event.level));
  }
  for (std::size_t i = 0; i < event.spans.size(); ++i) {
    if (i > 0) out += ':';
    out += event.spans[i].name;
    out += '{';
    for (std::size_t f = 0; f < event.spans[i].fields.size(); ++f) {
      if (f > 0) out += ' ';
      out += event.spans[i].fields[f].name;
      out += '=';
      out += field_text(event.spans[i].fields[f].value);
    }
    out += '}';
  }
  if (!event.spans.empty()) out += ": ";
  out += event.target;
  out += ": ";
  out += event.message;
  for (const auto& f : event.fields) {
    out += ' ';
    out += f.name;
    out += '=';
    out += field_text(f.value);
  }
  return out;
}

namespace {

// spdlog adds nothing: "%v" prints the rendered line alone, level trace lets every call through,
// and each line is flushed.
class StdoutSink final : public Sink {
 public:
  StdoutSink(Format format, bool color) : format_(format), color_(color) {
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    logger_ = std::make_shared<spdlog::logger>("marwen", std::move(sink));
    logger_->set_pattern("%v");
    logger_->set_level(spdlog::level::trace);
    logger_->flush_on(spdlog::level::trace);
  }
  void write(const Event& event) override { logger_->info("{}", render(event, format_, color_)); }

 private:
  Format format_;
  bool color_;
  std::shared_ptr<spdlog::logger> logger_;
};

struct Registered {
  Filter filter;
  std::shared_ptr<Sink> sink;
  const void* owner;  // the capture that installed it, or nullptr for stdout
};

struct Registry {
  std::shared_mutex mutex;
  std::vector<Registered> sinks;

  // The standard-output entry always exists, starting with the info filter, text format and no
  // colour.
  Registry() { sinks.push_back({Filter{}, std::make_shared<StdoutSink>(Format::Text, false), nullptr}); }
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

// The exclusive lock waits out every emit in progress, so no event ever sees the new filter paired
// with the old sink.
void configure_stdout(Filter filter, Format format, bool color) {
  auto& reg = registry();
  std::unique_lock lock(reg.mutex);
  for (auto& r : reg.sinks) {
    if (r.owner == nullptr) {
      r.filter = std::move(filter);
      r.sink = std::make_shared<StdoutSink>(format, color);
      return;
    }
  }
}

bool enabled(Level level, std::string_view target) {
  auto& reg = registry();
  std::shared_lock lock(reg.mutex);
  return std::ranges::any_of(reg.sinks, [&](const Registered& r) { return r.filter.enabled(level, target); });
}

// Spans go before any spans the event already holds. Sinks are written under a shared lock, so
// writes from several threads can run at once. A sink's write must not create or destroy a capture
// or call configure_stdout, since those wait for the exclusive lock.
void emit(Event event) {
  if (!open_spans.empty()) event.spans.insert(event.spans.begin(), open_spans.begin(), open_spans.end());
  auto& reg = registry();
  std::shared_lock lock(reg.mutex);
  for (const auto& r : reg.sinks) {
    if (r.filter.enabled(event.level, event.target)) r.sink->write(event);
  }
}

// Keeps its own mutex because emit holds only a shared registry lock while writing.
class ScopedCapture::Impl final : public Sink {
 public:
  void write(const Event& event) override {
    std::lock_guard lock(mutex);
    events.push_back(event);
  }
  mutable std::mutex mutex;
  std::vector<Event> events;
};

ScopedCapture::ScopedCapture(Filter filter) : impl_(std::make_shared<Impl>()) {
  auto& reg = registry();
  std::unique_lock lock(reg.mutex);
  reg.sinks.push_back({std::move(filter), impl_, impl_.get()});
}

// Removes only this capture's entries, found by the Impl address used as owner at registration.
ScopedCapture::~ScopedCapture() {
  auto& reg = registry();
  std::unique_lock lock(reg.mutex);
  std::erase_if(reg.sinks, [&](const Registered& r) { return r.owner == impl_.get(); });
}

// Returns a copy under the lock, so callers can read it while other threads keep emitting.
std::vector<Event> ScopedCapture::events() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->events;
}

std::vector<Event> ScopedCapture::find(std::string_view message) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<Event> out;
  for (const auto& e : impl_->events) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

}  // namespace ipu_common::log
