// KernelAbi and KernelOperand: the memory ABI a codelet declares for its
// operands (access and extra bytes of the output, input 0 and input 1), and
// the name of one operand of a kernel call. Read by memory-constraint
// resolution, the control-code generator and the packager.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace ipu_compiler {

struct KernelAbi {
  // When set, input 1 also gets a memory-class entry in constraint resolution.
  bool input_one_class = false;
  std::uint32_t output_access = 0;
  std::uint32_t input0_access = 0;
  std::uint32_t input1_access = 0;
  std::uint32_t output_extra = 0;
  std::uint32_t input0_extra = 0;
  std::uint32_t input1_extra = 0;

  friend bool operator==(const KernelAbi&, const KernelAbi&) = default;

  template <typename H>
  friend H AbslHashValue(H h, const KernelAbi& a) {
    return H::combine(std::move(h), a.input_one_class, a.output_access, a.input0_access, a.input1_access,
                      a.output_extra, a.input0_extra, a.input1_extra);
  }
};

// One operand of a kernel call: its output, or input number `index`.
struct KernelOperand {
  enum class Kind { Output, Input };
  Kind kind = Kind::Output;
  std::size_t index = 0;  // meaningful for Input only (0 for Output)

  static constexpr KernelOperand output() { return KernelOperand{Kind::Output, 0}; }
  static constexpr KernelOperand input(std::size_t index) { return KernelOperand{Kind::Input, index}; }
  constexpr bool is_output() const { return kind == Kind::Output; }
  constexpr bool is_input() const { return kind == Kind::Input; }

  friend bool operator==(const KernelOperand&, const KernelOperand&) = default;
  friend auto operator<=>(const KernelOperand&, const KernelOperand&) = default;
};

// Debug form: "Output" or "Input(1)".
std::string debug_string(const KernelOperand& operand);
std::ostream& operator<<(std::ostream& out, const KernelOperand& operand);

}  // namespace ipu_compiler
