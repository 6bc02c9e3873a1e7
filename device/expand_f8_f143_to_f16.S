// expand_f8_f143_to_f16.S: wrapper of the FP8 weight expansion.
//
// Calling convention: link register $10; output address in $2, then the
// inputs in operand order, then the scalar arguments, from $3 on.
//
// veltra_expand_f8_f143_to_f16 (runs __runCodelet_ExpandF8F143ToF16)
//   $2 expanded FP16 block (interleaved element), $3 FP8 weight block, $4 same block
//   $5 element count (block rows x inner block), $6 block scale exponent s (signed byte)
//   out[i] = FP16(value(in[i]) x 2^s)
//
// Meaning: f143 decoding times the block scale, rounded to FP16 (KERNELS.md).

    .globl veltra_expand_f8_f143_to_f16
    .type veltra_expand_f8_f143_to_f16, @function
    .section .text.veltra_expand_f8_f143_to_f16, "ax"
    .align 4
veltra_expand_f8_f143_to_f16:
    // Hands $2.. to the codelet as its fields and runs it on the six workers.
    call $m9, veltra_local_run_workers_expand_f8_f143_to_f16
    br $m10
veltra_local_run_workers_expand_f8_f143_to_f16:
    setzi $m0, __runCodelet_ExpandF8F143ToF16
    br $m9
