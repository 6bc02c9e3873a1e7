// Placeholder bodies until the schedule model lands; replaced by the real
// implementations.
#include <stdexcept>

#include "ipu_compiler/allocation_validation.hpp"
#include "ipu_compiler/profile_metadata.hpp"
#include "ipu_compiler/repeated_region.hpp"
#include "ipu_compiler/schedule_composition.hpp"

namespace ipu_compiler {

namespace {
// [[noreturn]] lets the non-void functions below end without a return statement. Every call throws
// std::logic_error, with the given name followed by " is not implemented yet".
[[noreturn]] void pending(const char* what) {
  throw std::logic_error(std::string(what) + " is not implemented yet");
}
}  // namespace

void append_child_schedule(Schedule&, Schedule&) { pending("append_child_schedule"); }
void validate_allocations(const Schedule&) { pending("validate_allocations"); }
void discard_profile_metadata(Schedule&, std::size_t, std::size_t) {
  pending("discard_profile_metadata");
}
std::vector<bool> repeated_region_shape(const Schedule&, std::size_t, std::size_t) {
  pending("repeated_region_shape");
}
// name_ is set before the body throws, so the object is never completed and the string is
// destroyed during unwinding.
RepeatedRegion::RepeatedRegion(std::string name, const Schedule&, std::size_t, std::size_t)
    : name_(std::move(name)) {
  pending("RepeatedRegion");
}
bool RepeatedRegion::is_compatible(const Schedule&, std::size_t, std::size_t) const {
  pending("RepeatedRegion::is_compatible");
}
void RepeatedRegion::push_instance(const Schedule&, std::size_t, std::size_t) {
  pending("RepeatedRegion::push_instance");
}

}  // namespace ipu_compiler
