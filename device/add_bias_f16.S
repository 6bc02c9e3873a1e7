// add_bias_f16.S: bias add on one C16 GEMM output block.
//
// Calling convention: link register $10; output address in $2, then the
// inputs in operand order, then the scalar arguments, from $3 on.
//
// veltra_add_bias_f16_c16
//   $2 output block (in place), $3 output block, $4 bias (FP16, the block's columns)
//   $5 rows, $6 (columns / 16) x 65536 + rows / 6, $7 rows mod 6
//   y[r][c] = FP16(y[r][c] + bias[c])
//
// Meaning: sum in FP32, rounded to FP16 (KERNELS.md).

    .globl veltra_add_bias_f16_c16
    .type veltra_add_bias_f16_c16, @function
    .section .text.veltra_add_bias_f16_c16, "ax"
    .align 4
veltra_add_bias_f16_c16:
    // Placeholder body for the stand-in SDK; see KERNELS.md for the meaning.
    br $m10
