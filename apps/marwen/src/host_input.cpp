// The host input bytes.
#include "marwen/host_input.hpp"

#include <algorithm>
#include <cstddef>

#include "ipu_common/checked.hpp"
#include "marwen/env_readers.hpp"
#include "marwen/run_error.hpp"
#include "marwen/variables.hpp"

namespace marwen {

ipu_runtime::blocked_data::HostBytes host_input_bytes(const ipu_runtime::siglip::HostTensorSet& host,
                                                      std::uint32_t invocations) {
  const std::size_t inputs = host.input_bytes.size();
  // Lays out the input bytes once per invocation, then the weight bytes once. Both the product and
  // the sum are checked, so an oversize total stops the run before allocation. Example: 100 input
  // bytes, 1000 weight bytes and 3 invocations give 1300 bytes, with the weights at offset 300.
  const auto repeated = ipu_common::checked_mul<std::size_t>(inputs, invocations);
  const auto total = repeated ? ipu_common::checked_add<std::size_t>(*repeated, host.weight_bytes.size())
                              : std::optional<std::size_t>();
  if (!total) fail_check("host input of {} invocations exceeds the address space", invocations);
  ipu_runtime::blocked_data::HostBytes bytes(*total);
  auto out = bytes.begin();
  for (std::uint32_t k = 0; k < invocations; ++k)
    out = std::copy(host.input_bytes.begin(), host.input_bytes.end(), out);
  // out points just past the last input copy, so the weights follow with no gap.
  std::copy(host.weight_bytes.begin(), host.weight_bytes.end(), out);
  return bytes;
}

}  // namespace marwen
