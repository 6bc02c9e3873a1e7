// relayout_f16.S: C16 block to A16 rows.
//
// Calling convention: link register $10; output address in $2, then the
// inputs in operand order, then the scalar arguments, from $3 on.
//
// veltra_relayout_f16_c16_to_a16
//   $2 A16 destination, $3 C16 block, $4 same block, $5 rows, $6 columns / 16
//
// Meaning: an exact copy from C16 order into row-major order (KERNELS.md).

    .globl veltra_relayout_f16_c16_to_a16
    .type veltra_relayout_f16_c16_to_a16, @function
    .section .text.veltra_relayout_f16_c16_to_a16, "ax"
    .align 4
veltra_relayout_f16_c16_to_a16:
    // Placeholder body for the stand-in SDK; see KERNELS.md for the meaning.
    br $m10
