// Log output set-up from the environment.
#include "marwen/logging.hpp"

#include <stdexcept>

#include "marwen/variables.hpp"

namespace marwen {

LogSettings read_log_settings(const Environment& env) {
  LogSettings settings;
  // A filter that fails to parse falls back to a default Filter instead of stopping the run.
  if (auto filter = env.text(vars::kLogFilter)) {
    try {
      settings.filter = ipu_common::log::Filter::parse(*filter);
    } catch (const std::invalid_argument&) {
      settings.filter = ipu_common::log::Filter{};
    }
  }
  // Only the exact text json switches the format; any other value, or none, keeps the default.
  if (env.text(vars::kLogFormat) == "json") settings.format = ipu_common::log::Format::Json;
  auto no_color = env.raw(vars::kNoColor);
  // Color stays on unless the no-color variable is set to a non-empty value.
  settings.color = !no_color || no_color->empty();
  return settings;
}

void init_tracing(const Environment& env) {
  auto settings = read_log_settings(env);
  ipu_common::log::configure_stdout(std::move(settings.filter), settings.format, settings.color);
}

}  // namespace marwen
