// gelu_relayout_f16.S: GeLU fused with the C16 to A16 relayout.
//
// Calling convention: link register $10; output address in $2, then the
// inputs in operand order, then the scalar arguments, from $3 on.
//
// veltra_gelu_f16_c16_to_a16
//   $2 A16 destination, $3 C16 block, $4 same block, $5 rows,
//   $6 (columns / 16) x 65536 + rows / 6, $7 rows mod 6
//
// Meaning: 0.5 x (1 + tanh(sqrt(2/pi) (x + 0.044715 x^3))) in FP32, rounded to FP16 (KERNELS.md).

    .globl veltra_gelu_f16_c16_to_a16
    .type veltra_gelu_f16_c16_to_a16, @function
    .section .text.veltra_gelu_f16_c16_to_a16, "ax"
    .align 4
veltra_gelu_f16_c16_to_a16:
    // Placeholder body for the stand-in SDK; see KERNELS.md for the meaning.
    br $m10
