// The run program's list of variables: the docs table is written from it,
// and every name the configuration readers look up is in it.
#include "marwen/run_variables.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "ipu_runtime/host_runner/host_run_options.hpp"
#include "ipu_runtime/profile/profile_granularity.hpp"
#include "marwen/encoder_configuration.hpp"
#include "marwen/logging.hpp"
#include "marwen/run_checks.hpp"
#include "marwen/run_settings.hpp"
#include "run_test_support.hpp"

namespace marwen {
namespace {

TEST(RunVariables, TheDocsTableIsTheProgramsList) {
  std::ifstream file(MARWEN_RUN_VARIABLES_DOC);
  ASSERT_TRUE(file) << MARWEN_RUN_VARIABLES_DOC;
  std::stringstream text;
  text << file.rdbuf();
  const std::string doc = text.str();
  const std::string begin = "<!-- run-variables:begin -->\n";
  const std::string end = "<!-- run-variables:end -->";
  const auto from = doc.find(begin);
  const auto to = doc.find(end);
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  EXPECT_EQ(doc.substr(from + begin.size(), to - from - begin.size()), run_variables_table())
      << "docs/RUN_VARIABLES.md is out of date; put this table between its markers:\n"
      << run_variables_table();
}

TEST(RunVariables, EveryNameTheReadersLookUpIsListedOnce) {
  std::set<std::string, std::less<>> listed;
  for (const RunVariable& v : run_variables())
    EXPECT_TRUE(listed.insert(std::string(v.name)).second) << v.name;

  // Looks every name up; `value` answers some of them so that the readers
  // go on to the variables those values call for (native FP8 scales).
  std::set<std::string, std::less<>> read;
  const auto lookup = [&read](std::string_view name) -> std::optional<std::string> {
    read.emplace(name);
    if (name.ends_with("_PRECISIONS")) return "f143-native";
    if (name.ends_with("_ACTIVATION_SCALES")) return "0";
    return std::nullopt;
  };
  const Environment env(lookup);
  const auto unset = Environment([&read](std::string_view name) -> std::optional<std::string> {
    read.emplace(name);
    return std::nullopt;
  });
  for (const Environment* e : {&env, &unset}) {
    const RunStart start = read_run_start(*e);
    read_encoder_configuration(*e, test::so400m());
    read_diagnostics_settings(*e, 1, 1, false);
    read_verify_weight_prefixes(*e);
    read_invocation_count(*e);
    read_templates_enabled(*e);
    read_native_fp8_stochastic_rounding(*e);
    read_output_settings(*e);
    test::stop_text([&] { read_device_settings(*e); });
    read_verification_settings(*e, true);
    read_log_settings(*e);
    check_output_folders(*e);
    test::stop_text([&] { check_default_inputs(*e, start); });
  }
  // A device run with the SDK and configuration given reads on.
  read_device_settings(Environment([&read](std::string_view name) -> std::optional<std::string> {
    read.emplace(name);
    return std::string("x");
  }));
  ipu_runtime::ProfileGranularity::from_environment(lookup);
  ipu_runtime::HostRunOptions::from_environment(lookup);
  for (const std::string& name : read)
    EXPECT_TRUE(listed.contains(name)) << name << " is read but not listed";
}

}  // namespace
}  // namespace marwen
