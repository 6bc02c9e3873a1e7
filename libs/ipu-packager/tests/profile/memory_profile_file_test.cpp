// A memory profile of a planned GEMM, written and decoded by the Cap'n Proto
// tool against the schema.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ipu_compiler/gemm/blocked_gemm.hpp"
#include "ipu_models_testing/safetensors_writer.hpp"
#include "ipu_models_testing/tiny_model.hpp"
#include "ipu_runtime/profile/allocator_memory_profile.hpp"
#include "ipu_runtime/siglip/encoder_layer.hpp"
#include "ipu_runtime/siglip/host_a16_matrix.hpp"

extern char** environ;

namespace ipu_runtime {
namespace {

namespace fs = std::filesystem;

// An unset PATH counts as empty, and empty entries are skipped instead of being read as the
// current folder.
bool capnp_available() {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (!folder.empty() && ::access((fs::path(folder) / "capnp").c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Runs `capnp decode <schema> MemoryProfile` on the file; the exit status and
// what it printed.
std::pair<int, std::string> capnp_decode(const fs::path& file, const fs::path& output) {
  // capnp reads the profile on standard input and writes to the output file. Standard error is
  // left alone, so the returned text holds only standard output.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, file.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string schema = MARWEN_MEMORY_PROFILE_SCHEMA;
  // argv needs writable char pointers, so the arguments live in strings that outlast the spawn.
  std::vector<std::string> args = {"capnp", "decode", schema, "MemoryProfile"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp finds capnp through PATH and passes this process's environment via environ.
  const int spawned = posix_spawnp(&pid, "capnp", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // A failed spawn returns -1 with no text, the same status as a child that did not exit normally.
  if (spawned != 0) return {-1, ""};
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::ifstream in(output);
  std::stringstream text;
  text << in.rdbuf();
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
}

TEST(MemoryProfileFileTest, PlannedGemmProfileDecodesAgainstTheSchema) {
  if (!capnp_available()) GTEST_SKIP() << "the capnp tool is not installed";
  // A 48 x 64 by 64 x 64 GEMM in 32-wide blocks with 12-row row blocks, spread over 8 tiles within
  // 0x88000..0xE7BB0.
  auto plan = ipu_compiler::plan_blocked_gemm({.rows = 48,
                                               .inner_dimension = 64,
                                               .columns = 64,
                                               .block_dimension = 32,
                                               .inner_block_dimension = 32,
                                               .row_block_dimension = 12,
                                               .tile_count = 8,
                                               .data_base = 0x88000,
                                               .data_limit = 0xE7BB0});
  const ExecutableGraph graph{.schedule = std::move(plan.schedule)};
  const auto profile = allocator_memory_profile(graph);
  ASSERT_EQ(profile.tiles.size(), 8u);

  // The process id keeps concurrent runs in one temporary directory from sharing a folder.
  const fs::path folder = fs::path(::testing::TempDir()) / ("memory_profile_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  profile.write(folder / "memory.profile");
  const auto [status, text] = capnp_decode(folder / "memory.profile", folder / "decoded.txt");
  // The folder is removed before the assertions, so a failed decode still leaves nothing behind.
  fs::remove_all(folder);
  ASSERT_EQ(status, 0) << text;
  EXPECT_NE(text.find("exchange_staging"), std::string::npos) << text.substr(0, 2000);
  EXPECT_NE(text.find("home"), std::string::npos);
  // Logical tile 7 is the last of the 8 tiles.
  EXPECT_NE(text.find("logicalTile = 7"), std::string::npos) << text.substr(0, 2000);
}

// One encoder layer of the tiny test model planned on 64 tiles: its memory
// profile names the layer's weights and decodes against the schema.
TEST(MemoryProfileFileTest, PlannedEncoderLayerProfileDecodesAgainstTheSchema) {
  if (!capnp_available()) GTEST_SKIP() << "the capnp tool is not installed";
  using E = ipu_compiler::Ipu21SramElement;
  // The policy's transient regions are reused below to place the input matrix.
  const auto policy =
      ipu_compiler::MemoryPolicy::ipu21(0x58000, 0xE7BB0, {E::OrdinaryHigh, E::OrdinaryLow, E::Interleaved},
                                        {E::OrdinaryLow, E::Interleaved, E::OrdinaryHigh});
  const auto config = ipu_models::testing::tiny_config();
  const ipu_models::SiglipWeights weights{
      config, ipu_models::TensorArchive::from_bytes(ipu_models::testing::encode_safetensors(
                  ipu_models::testing::siglip_model_tensors(config)))};
  ExecutableGraph graph;
  graph.schedule.tile_count = 64;
  siglip::HostTensorSet host;
  // Sequence length and hidden size are narrowed to 16 bits for the matrix and layer calls.
  const auto rows = static_cast<std::uint16_t>(config.sequence_length());
  const auto hidden = static_cast<std::uint16_t>(config.hidden_size);
  const auto input = siglip::append_host_a16_matrix_in_arenas(
      graph.schedule, "input", ipu_models::testing::deterministic_values("input", std::size_t{rows} * hidden),
      rows, hidden, 16, policy.transient_regions, host);
  siglip::append_siglip_encoder_layer_batched_with_precision(graph.schedule,
                                                             {.input = input,
                                                              .weights = weights,
                                                              .layer = 0,
                                                              .batch_size = 1,
                                                              .rows = rows,
                                                              .hidden = hidden,
                                                              .default_row_block_rows = 16,
                                                              .tile_count = 64,
                                                              .policy = policy},
                                                             host);
  // Copying the host weights and inputs into the graph lets the profile label regions by name,
  // which the qkv weight check depends on.
  graph.weights = host.weights;
  graph.inputs = host.inputs;
  const auto profile = allocator_memory_profile(graph);
  ASSERT_EQ(profile.tiles.size(), 64u);

  const fs::path folder = fs::path(::testing::TempDir()) / ("layer_profile_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  profile.write(folder / "memory.profile");
  const auto [status, text] = capnp_decode(folder / "memory.profile", folder / "decoded.txt");
  fs::remove_all(folder);
  ASSERT_EQ(status, 0) << text;
  EXPECT_NE(text.find("encoder_layer_00.qkv.weight"), std::string::npos) << text.substr(0, 2000);
  // Logical tile 63 is the last of the 64 tiles.
  EXPECT_NE(text.find("logicalTile = 63"), std::string::npos);
}

}  // namespace
}  // namespace ipu_runtime
