// The host input: the bytes the host runner sends to the device, laid out as
// the inputs of every invocation in turn (invocation k at k times the input
// byte count) followed once by the resident weights. The run driver builds it
// after the host bindings and may write it to a file.
#pragma once

#include <cstdint>

#include "ipu_runtime/blocked_data/host_bytes.hpp"
#include "ipu_runtime/siglip/host_tensor_set.hpp"
#include "marwen/environment.hpp"

namespace marwen {

// The input bytes repeated `invocations` times, then the weight bytes. A
// length beyond the address space stops the run.
ipu_runtime::blocked_data::HostBytes host_input_bytes(const ipu_runtime::siglip::HostTensorSet& host,
                                                      std::uint32_t invocations);

}  // namespace marwen
