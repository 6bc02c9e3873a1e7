// The kernel driver's requests as the emulated card answers them.
#include <cerrno>
#include <cstring>

#include "emulated_card/card.hpp"

namespace emulated_card {
namespace {

// Answers driver requests as the card would. ioctl checks the descriptor, then any injected error
// for the request, then that the card is attached, before answer_request handles it. Every call,
// refused or not, is logged with its argument and result. The requests change attachment,
// monitoring, the secondary id, the reset flag and the table of attached host buffers that the
// page rendezvous checks.
constexpr unsigned long kAttach = 0xC008ED0A;
constexpr unsigned long kSetId = 0xC008ED0E;
constexpr unsigned long kStopMonitoring = 0xED22;
constexpr unsigned long kMailbox = 0xC008ED1F;
constexpr unsigned long kStartMonitoring = 0xED23;
constexpr unsigned long kAccumulateErrors = 0xED24;
constexpr unsigned long kNotifyReset = 0x4004ED2D;
constexpr unsigned long kSetSecondaryId = 0x4008ED2F;
constexpr unsigned long kAttachBuffer = 0xC008ED0B;
constexpr unsigned long kDetachBuffer = 0xC008ED0C;
constexpr unsigned long kDetachAllBuffers = 0xED12;

// The mailbox request that counts as a reset, compared as five whole words; the first word of the
// five-word response shows acceptance or refusal.
constexpr std::uint32_t kResetRequest[5] = {0x4078020E, 0, 0, 0, 0};
constexpr std::uint32_t kResetAccepted = 0x40780000;
constexpr std::uint32_t kResetRefused = 0xFFFF0000;

// Copies a T out of the caller's memory at a raw address; every caller checks for zero first.
template <typename T>
T read_argument(std::uintptr_t address) {
  T value;
  std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
  return value;
}

}  // namespace

int EmulatedCard::ioctl(int descriptor, unsigned long request, std::uintptr_t argument) {
  int result = 0;
  // Order matters: a wrong descriptor is EBADF before any injected error, and an injected error is
  // returned even before attach.
  if (descriptor != open_descriptor_) {
    result = EBADF;
  } else if (auto fault = faults_.ioctl_errors.find(request); fault != faults_.ioctl_errors.end()) {
    result = fault->second;
  } else if (!attached_ && request != kAttach) {
    result = EPERM;
  } else {
    result = answer_request(request, argument);
  }
  ioctls_.push_back({request, argument, result});
  return result;
}

int EmulatedCard::answer_request(unsigned long request, std::uintptr_t argument) {
  switch (request) {
    case kAttach:
      // Attach and set-id take no argument; a nonzero one is EINVAL.
      if (argument != 0) return EINVAL;
      attached_ = true;
      return 0;
    case kSetId:
      if (argument != 0) return EINVAL;
      return 0;
    case kStopMonitoring:
      monitoring_ = false;
      return 0;
    case kStartMonitoring:
      monitoring_ = true;
      return 0;
    case kAccumulateErrors:
    case kNotifyReset:
      return 0;
    case kSetSecondaryId:
      if (argument == 0) return EFAULT;
      // The argument points at the 32-bit id.
      secondary_id_ = read_argument<std::uint32_t>(argument);
      return 0;
    case kMailbox:
      return answer_mailbox(argument);
    case kAttachBuffer:
      return attach_host_buffer(argument);
    case kDetachBuffer:
      // The argument is the buffer id itself, not a pointer; an unknown id is EINVAL.
      return host_buffers_.erase(static_cast<std::uint32_t>(argument)) == 1 ? 0 : EINVAL;
    case kDetachAllBuffers:
      host_buffers_.clear();
      return 0;
    default:
      return ENOTTY;
  }
}

int EmulatedCard::answer_mailbox(std::uintptr_t argument) {
  if (argument == 0) return EFAULT;
  struct Transaction {
    std::uint64_t request;
    std::uint64_t response;
  };
  const auto transaction = read_argument<Transaction>(argument);
  // The argument points at two 64-bit pointers: the five-word request to read and the five-word
  // response to fill.
  if (transaction.request == 0 || transaction.response == 0) return EFAULT;
  std::uint32_t words[5];
  std::memcpy(words, reinterpret_cast<const void*>(transaction.request), sizeof words);
  // Any other request, or an injected rejection, is answered as refused; the call itself still
  // returns 0.
  const bool reset = std::memcmp(words, kResetRequest, sizeof words) == 0 && !faults_.reject_mailbox;
  const std::uint32_t response[5] = {reset ? kResetAccepted : kResetRefused, 0, 0, 0, 0};
  std::memcpy(reinterpret_cast<void*>(transaction.response), response, sizeof response);
  // Once a reset is accepted, reset_done_ stays set.
  reset_done_ = reset_done_ || reset;
  return 0;
}

int EmulatedCard::attach_host_buffer(std::uintptr_t argument) {
  if (argument == 0) return EFAULT;
  struct Record {
    std::uint32_t id;
    std::uint32_t size;
    std::uint64_t address;
  };
  // The record gives the buffer id, its size and its host address. A zero size or address is
  // EINVAL, and a taken id is EBUSY, leaving the existing buffer in place.
  const auto record = read_argument<Record>(argument);
  if (record.size == 0 || record.address == 0) return EINVAL;
  if (host_buffers_.contains(record.id)) return EBUSY;
  host_buffers_.emplace(record.id, HostBuffer{record.address, record.size});
  return 0;
}

}  // namespace emulated_card
