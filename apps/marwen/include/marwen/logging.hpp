// The run's log output, set up first thing in main: the filter from
// SPDLOG_LEVEL (default and fallback "info"), text lines or, when
// IPU_LOG_FORMAT is exactly "json", one JSON object per line, on standard
// output; text lines are coloured unless NO_COLOR is set to a non-empty value.
// Nothing here can stop the run.
#pragma once

#include "ipu_common/log.hpp"
#include "marwen/environment.hpp"

namespace marwen {

struct LogSettings {
  ipu_common::log::Filter filter;
  ipu_common::log::Format format = ipu_common::log::Format::Text;
  bool color = true;
};

// The settings the environment asks for; a filter that does not parse as a
// whole gives "info", any format other than "json" gives text.
LogSettings read_log_settings(const Environment& env);

// Installs the standard-output log sink with `read_log_settings(env)`.
void init_tracing(const Environment& env);

}  // namespace marwen
