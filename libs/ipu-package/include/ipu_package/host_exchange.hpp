// The host exchange description of an application: the host memory pages the
// device reaches, which of them to attach, the startup command slot and the
// host calls ("initialize", "graph") with their page transfers and batches.
// The host transfer planner builds it; the device runner drives it and takes
// deep copies (plain value copies) of calls and of the whole description.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ipu_package {

struct HostPage {
  std::uint32_t page_id = 0;  // unique among the pages
  std::uint64_t size = 0;     // bytes

  friend bool operator==(const HostPage&, const HostPage&) = default;
};

// One copy between a call's host bytes and a page.
struct HostTransfer {
  std::uint32_t page_id = 0;
  std::uint64_t length = 0;       // bytes
  std::uint64_t host_offset = 0;  // in the call's input or output bytes
  std::uint64_t page_offset = 0;  // inside the page

  friend bool operator==(const HostTransfer&, const HostTransfer&) = default;
};

struct HostCall {
  std::string name;
  std::vector<HostTransfer> input_transfers;   // call input bytes -> pages
  std::vector<HostTransfer> output_transfers;  // pages -> call output bytes
  // Exclusive end indices into the transfers, one per batch, strictly
  // increasing, the last equal to the transfer count; empty: not batched.
  std::vector<std::uint32_t> input_batch_ends;
  std::vector<std::uint32_t> output_batch_ends;
  std::uint32_t command_word = 0;  // written to the startup slot to start the call
  std::uint32_t phases = 0;        // host phases of one run
  std::uint32_t invocations = 1;   // runs of the call; never 0

  friend bool operator==(const HostCall&, const HostCall&) = default;
};

struct HostExchange {
  std::vector<HostPage> pages;
  std::vector<std::uint32_t> attached_page_ids;  // in attach order
  std::vector<HostCall> calls;
  std::uint64_t command_offset = 0;  // startup command word inside the command page
  std::uint32_t final_mark = 0;      // sync mark the loader ends with
  std::uint32_t command_page = 0;    // page id of the startup command word

  friend bool operator==(const HostExchange&, const HostExchange&) = default;
};

}  // namespace ipu_package
