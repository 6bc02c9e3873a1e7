// RunError debug forms and the top-level stop of the run program.
#include "marwen/run_error.hpp"

#include "ipu_common/fatal.hpp"

namespace marwen {

std::string RunError::debug() const {
  // Formats as the kind name with the quoted display text, for example Config("...").
  return fmt::format("{}({})", kind_name(), ipu_common::debug_quote(display()));
}

std::string_view RunError::kind_name() const noexcept {
  switch (kind_) {
    case Kind::Config:
      return "Config";
    case Kind::Check:
      return "Check";
    case Kind::Io:
      return "Io";
  }
  // A kind value outside the listed cases falls back to "Check".
  return "Check";
}

std::string stop_message(const std::exception& error) {
  // A RunError gives its display text, a component error gives its debug form, and any other
  // exception gives what().
  if (const auto* run = dynamic_cast<const RunError*>(&error)) return run->display();
  if (const auto* component = dynamic_cast<const ipu_common::Error*>(&error)) return component->debug();
  return error.what();
}

int run_or_stop(const std::function<void()>& body) {
  // Every exception, known or not, goes to ipu_common::fatal with a message; 0 is returned after
  // body returns normally.
  try {
    body();
  } catch (const std::exception& error) {
    ipu_common::fatal(stop_message(error));
  } catch (...) {
    ipu_common::fatal("the run stopped on an unknown exception");
  }
  return 0;
}

}  // namespace marwen
