// add_f16.S: FP16 element-wise add (residual adds, patch bias and position).
//
// Calling convention: link register $10; output address in $2, then the
// inputs in operand order, then the scalar arguments, from $3 on.
//
// veltra_add_f16
//   $2 destination (= first input), $3 destination, $4 source
//   $5 bytes / 4 (value pairs), $6 bytes / 24 (pairs per worker), $7 (bytes / 4) mod 6 (left-over pairs)
//   d[i] = FP16(d[i] + s[i])
//
// Meaning: sum in FP32, rounded to FP16 (KERNELS.md).

    .globl veltra_add_f16
    .type veltra_add_f16, @function
    .section .text.veltra_add_f16, "ax"
    .align 4
veltra_add_f16:
    // Placeholder body for the stand-in SDK; see KERNELS.md for the meaning.
    br $m10
