/*
 * Summarises a kernel artifact's object file by reading its bytes and passing them to
 * inspect_object.
 */
#include "ipu_elf/kernel_artifact.hpp"

#include "read_file.hpp"

namespace ipu_elf {

ObjectSummary KernelArtifact::inspect() const { return inspect_object(detail::read_file(object)); }

}  // namespace ipu_elf
