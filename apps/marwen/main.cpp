// The marwen executable. It takes no command-line arguments: every setting
// comes from the environment. Every failure stops the run with its message
// on standard error and exit status 101.
#include "marwen/run_driver.hpp"
#include "marwen/run_error.hpp"

int main() {
  return marwen::run_or_stop([] { marwen::main(); });
}
