// attention_unpack_f16.S: wrapper of the attention unpacker.
//
// Calling convention: link register $10; output address in $2, then the
// inputs in operand order, then the scalar arguments, from $3 on.
//
// veltra_attention_unpack_head_f16 (runs __runCodelet_AttentionUnpackHead)
//   $2 A16 destination, $3 task output, $4 same, $5 query rows, $6 first column (head x h)
//
// Meaning: an exact copy (KERNELS.md).

    .globl veltra_attention_unpack_head_f16
    .type veltra_attention_unpack_head_f16, @function
    .section .text.veltra_attention_unpack_head_f16, "ax"
    .align 4
veltra_attention_unpack_head_f16:
    // Hands $2.. to the codelet as its fields and runs it on the six workers.
    call $m9, veltra_local_run_workers_attention_unpack_head_f16
    br $m10
veltra_local_run_workers_attention_unpack_head_f16:
    setzi $m0, __runCodelet_AttentionUnpackHead
    br $m9
