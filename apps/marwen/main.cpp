// The marwen executable. It takes no command-line arguments: every setting
// comes from the environment. Logging is set up first; every failure stops
// the run with its message on standard error and exit status 101.
#include "ipu_common/log.hpp"
#include "marwen/environment.hpp"
#include "marwen/logging.hpp"
#include "marwen/run_error.hpp"
#include "marwen/run_settings.hpp"

int main() {
  return marwen::run_or_stop([] {
    const auto env = marwen::Environment::process();
    marwen::init_tracing(env);
    const auto start = marwen::read_run_start(env);
    ipu_common::log::info("marwen", "run inputs",
                          {{"model", start.model.string()},
                           {"reference", start.reference.string()},
                           {"map_only", start.map_only},
                           {"profile_requested", start.profile_requested}});
    marwen::fail_check(
        "the SigLIP run driver is not built yet: the model cannot be opened, planned, packaged or run by "
        "this "
        "build");
  });
}
