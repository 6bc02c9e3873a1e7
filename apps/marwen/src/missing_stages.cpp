// The stand-in for stages not linked into a build: each stops the run naming
// the stage.
#include "marwen/run_error.hpp"
#include "marwen/run_stages.hpp"

namespace marwen {
namespace {

// Declared noreturn, so overrides with a return type need no return statement after calling it.
[[noreturn]] void missing(std::string_view stage) { fail_check("{} is not built into this marwen", stage); }

// Each override throws through missing with a description of its stage, so the first stage a run
// reaches names itself in the error.
class MissingStages final : public FullRoadStages {
 public:
  void run_map_only(const RunInputs&) override { missing("the MAP-only road"); }
  void plan_encoder(const RunInputs&, const EncoderConfiguration&) override {
    missing("the encoder planning (GEMM row-block search, encoder graph assembly)");
  }
  void compile_codelets(const RunInputs&) override { missing("the codelet build of the encoder graph"); }
  BoundGraph bind_host_tensors(const RunInputs&) override {
    missing("the host bindings of the encoder graph");
  }
  // Both packaging overrides report the same packager name.
  ipu_package::Application package(std::uint32_t) override { missing("the graph packager"); }
  MemoryProfiledPackage package_with_memory_profile(std::uint32_t) override { missing("the graph packager"); }
  ProfiledPackage package_profiled(ipu_runtime::ProfileGranularity, std::uint32_t) override {
    missing("the profiled graph packager");
  }
};

}  // namespace

// Returns a new object on each call; it holds no state.
std::unique_ptr<FullRoadStages> missing_stages() { return std::make_unique<MissingStages>(); }

}  // namespace marwen
