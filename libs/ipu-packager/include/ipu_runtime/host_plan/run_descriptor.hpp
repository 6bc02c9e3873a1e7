// Run descriptor fields: the three words per phase of a static host run that
// the host plans lay out and the tile's host-run routine reads (word 0 the
// staged copy's destination, word 1 the copy count, the packet-words flag and
// the packet copy's word count, word 2 the packet copy's source). Written by
// the per-tile host plans, read by the emulated card's tiles.
#pragma once

#include <cstdint>

namespace ipu_runtime {

inline constexpr std::uint32_t kRunDescriptorWords = 3;
// Word 1: bits 0-22 the staged copy's word count.
inline constexpr std::uint32_t kRunDescriptorCopyMask = 0x7FFFFF;
// Word 1 bit 23: the packet copy goes to the packet words (else to the
// exchange-request masks).
inline constexpr std::uint32_t kRunDescriptorPacketWordsFlag = 1u << 23;
// Word 1 bits 24-31: the packet copy's word count.
inline constexpr std::uint32_t kRunDescriptorPacketShift = 24;

}  // namespace ipu_runtime
