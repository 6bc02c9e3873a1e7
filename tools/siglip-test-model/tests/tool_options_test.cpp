// The test-model tool's command line and the up-front checks of its sizes:
// a table of bad inputs and the message each must give, checked before any
// file is written.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "ipu_models_testing/tiny_model.hpp"
#include "siglip_reference/tool_options.hpp"

namespace siglip_reference {
namespace {

// 24 GiB of memory, 100 GB of free disk space.
constexpr MachineRoom kRoom{24ull << 30, 100'000'000'000ull};

// Parses the arguments after "model" and checks the sizes as the tool does
// for a new model with a reference; the message, or "" when accepted.
std::string refusal(std::vector<std::string_view> args, const MachineRoom& room = kRoom) {
  // Each case's options follow these three fixed arguments, so every case is checked as a new
  // model that also writes a reference file.
  args.insert(args.begin(), {"model", "--reference", "ref.safetensors"});
  try {
    const ToolOptions options = parse_tool_options(args);
    // Refusals from parsing and from the size check both come back as the invalid_argument's
    // message; any other exception propagates and fails the test.
    check_model_sizes(options.config, room, true, true, false);
    return "";
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
}

TEST(ToolOptions, BadInputsAreRefusedWithTheirCause) {
  struct Case {
    std::vector<std::string_view> args;
    std::string message;
  };
  // The size messages follow from kRoom and the default hidden size of 128: --hidden 100000 gives
  // an in-projection of 3 × 100000 × 100000 four-byte values, 120000000000 bytes, whose double
  // exceeds 25769803776; --image 100000 --patch 1 gives 10^10 positions × 128 × 4 = 5120000000000
  // bytes; --image 6000 --patch 1 gives a 36000000-token sequence whose square matrix is the one
  // named.
  const Case cases[] = {
      {{"--image", "10"}, "--image 10 is smaller than --patch 14: the image holds no whole patch"},
      {{"--image", "0"}, "--image must be at least 1, got 0"},
      {{"--patch", "0"}, "--patch must be at least 1, got 0"},
      {{"--intermediate", "0"}, "--intermediate must be at least 1, got 0"},
      {{"--hidden", "0"}, "--hidden must be at least 1, got 0"},
      {{"--heads", "0"}, "--heads must be at least 1, got 0"},
      {{"--heads", "3"}, "--heads 3 does not divide --hidden 128"},
      {{"--layers", "0"}, "--layers must be at least 1, got 0"},
      {{"--channels", "0"}, "--channels must be at least 1, got 0"},
      {{"--hidden", "100000"},
       "the pooling head's in-projection [3 hidden, hidden] would take 120000000000 bytes; making it needs "
       "twice that, more than this machine's 25769803776 bytes of memory"},
      {{"--image", "100000", "--patch", "1"},
       "the position embedding [sequence, hidden] would take 5120000000000 bytes"},
      {{"--image", "6000", "--patch", "1", "--hidden", "64", "--heads", "1"},
       "the reference's largest matrix [36000000 x 36000000] would take"},
      {{"--hidden", "4294967296", "--heads", "1"}, "make a model too large to count in 64-bit bytes"},
      {{"--layers", "100000000"}, "bytes, but only 100000000000 bytes are free"},
      {{"--hidden", "-1"}, "--hidden needs a non-negative integer, got \"-1\""},
      {{"--hidden"}, "--hidden needs a value"},
      {{"--inject-fault", "gelu"}, "--inject-fault names no fault: \"gelu\" (known: shuffled-mlp-weight, "},
      {{"--size", "3"}, "unknown option --size"},
  };
  // The expected text need only occur somewhere in the message, so several cases give just a
  // leading or trailing part of it; an accepted case yields "" and fails the search.
  for (const Case& c : cases) {
    const std::string message = refusal(c.args);
    EXPECT_NE(message.find(c.message), std::string::npos)
        << "args " << testing::PrintToString(c.args) << ": got \"" << message << "\", expected \""
        << c.message << "\"";
  }
}

TEST(ToolOptions, DefaultsAndFullSizeModelAreAccepted) {
  EXPECT_EQ(refusal({}), "");
  EXPECT_EQ(refusal({"--so400m"}), "");
  EXPECT_EQ(refusal({"--image", "14"}), "");  // one patch
  // Parsing "model" alone, without --reference, must give exactly the shared main-job
  // configuration, with three layers and no injected fault.
  const std::vector<std::string_view> args = {"model"};
  const ToolOptions options = parse_tool_options(args);
  EXPECT_EQ(options.config, ipu_models::testing::main_job_config());
  EXPECT_EQ(options.config.num_hidden_layers, 3u);
  EXPECT_EQ(options.fault, ReferenceFault::None);
}

TEST(ToolOptions, ConfigFileSizesAreNamedByTheirKeys) {
  auto config = ipu_models::testing::tiny_config();
  config.image_size = 10;
  try {
    // With these flags the check names the config file's keys (image_size, patch_size) instead of
    // command-line options, and the whole message is compared exactly.
    check_model_sizes(config, kRoom, false, true, true);
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "image_size 10 is smaller than patch_size 14: the image holds no whole patch");
  }
}

}  // namespace
}  // namespace siglip_reference
