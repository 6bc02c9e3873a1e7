// check_finite_f16.S: wrapper of the FP16 finiteness check.
//
// Calling convention: link register $10; output address in $2, then the
// inputs in operand order, then the scalar arguments, from $3 on.
//
// veltra_check_finite_f16 (runs __runCodelet_CheckFiniteF16)
//   $2 result buffer (24 bytes, six u32 words), $3 shard (FP16), $4 element count r x c
//   word w: 0 when worker w saw only finite values, else 1 + index of its first non-finite element
//
// Meaning: six contiguous ranges of ceil(n / 6) elements, one per worker (KERNELS.md).

    .globl veltra_check_finite_f16
    .type veltra_check_finite_f16, @function
    .section .text.veltra_check_finite_f16, "ax"
    .align 4
veltra_check_finite_f16:
    // Hands $2.. to the codelet as its fields and runs it on the six workers.
    call $m9, veltra_local_run_workers_check_finite_f16
    br $m10
veltra_local_run_workers_check_finite_f16:
    setzi $m0, __runCodelet_CheckFiniteF16
    br $m9
