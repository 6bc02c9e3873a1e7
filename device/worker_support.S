// worker_support.S: worker helpers shared by the fixed codelets, and the 64-bit copy.
//
// Calling convention: link register $10; output address in $2, then the
// inputs in operand order, then the scalar arguments, from $3 on.
//
// veltra_copy_u64
//   $2 destination, $3 source, $4 same source, $5 bytes / 8, $6 bytes / 48, $7 (bytes / 8) mod 6
//   copies bytes / 8 aligned 64-bit words (GEMM output stores)
//
// Meaning: an exact copy (KERNELS.md).

    .globl veltra_copy_u64
    .type veltra_copy_u64, @function
    .section .text.veltra_copy_u64, "ax"
    .align 4
veltra_copy_u64:
    // Placeholder body for the stand-in SDK; see KERNELS.md for the meaning.
    br $m10
