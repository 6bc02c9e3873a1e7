// Compiled ahead of every Cap'n Proto header in clang builds (the fuzzers).
// Cap'n Proto 0.9 drops its `const char* == kj::StringPtr` operators when the
// compiler has C++20 rewritten comparisons and relies on the reversed member
// operator instead; clang 16 no longer considers that reversed operator
// because kj::StringPtr also declares operator!=, so capnp/blob.h fails to
// compile. These restore the two operators; each compares through the member.
#pragma once

#include <capnp/common.h>
#include <kj/string.h>

#if defined(__clang__) && __cpp_impl_three_way_comparison && CAPNP_VERSION < 10000
namespace kj {
inline bool operator==(const char* a, const StringPtr& b) { return b == StringPtr(a); }
inline bool operator!=(const char* a, const StringPtr& b) { return b != StringPtr(a); }
}  // namespace kj
#endif
