// attention_pack_f16.S: wrappers of the attention packers.
//
// Calling convention: link register $10; output address in $2, then the
// inputs in operand order, then the scalar arguments, from $3 on.
//
// veltra_attention_pack_query_f16 (runs __runCodelet_AttentionPackQuery)
//   $2 packed block, $3 A16 source shard, $4 same, $5 shard rows, $6 first column (head x h),
//   $7 destination row offset x 1024 + source row offset, $8 rows, $9 block rows; padding columns zero
//
// veltra_attention_pack_key_f16 (runs __runCodelet_AttentionPackKey)
//   $2 packed block, $3 A16 source shard, $4 same, $5 shard rows, $6 first column (head x h),
//   $7 destination row offset x 1024 + source row offset, $8 rows, $9 block rows; padding columns zero
//
// veltra_attention_pack_value_f16 (runs __runCodelet_AttentionPackValue)
//   $2 packed block, $3 A16 source shard, $4 same, $5 shard rows, $6 first column (head x h),
//   $7 destination row offset x 1024 + source row offset, $8 rows, $9 block rows; padding columns zero
//
// Meaning: exact copies (KERNELS.md).

    .globl veltra_attention_pack_query_f16
    .type veltra_attention_pack_query_f16, @function
    .section .text.veltra_attention_pack_query_f16, "ax"
    .align 4
veltra_attention_pack_query_f16:
    // Hands $2.. to the codelet as its fields and runs it on the six workers.
    call $m9, veltra_local_run_workers_attention_pack_query_f16
    br $m10
veltra_local_run_workers_attention_pack_query_f16:
    setzi $m0, __runCodelet_AttentionPackQuery
    br $m9

    .globl veltra_attention_pack_key_f16
    .type veltra_attention_pack_key_f16, @function
    .section .text.veltra_attention_pack_key_f16, "ax"
    .align 4
veltra_attention_pack_key_f16:
    // Hands $2.. to the codelet as its fields and runs it on the six workers.
    call $m9, veltra_local_run_workers_attention_pack_key_f16
    br $m10
veltra_local_run_workers_attention_pack_key_f16:
    setzi $m0, __runCodelet_AttentionPackKey
    br $m9

    .globl veltra_attention_pack_value_f16
    .type veltra_attention_pack_value_f16, @function
    .section .text.veltra_attention_pack_value_f16, "ax"
    .align 4
veltra_attention_pack_value_f16:
    // Hands $2.. to the codelet as its fields and runs it on the six workers.
    call $m9, veltra_local_run_workers_attention_pack_value_f16
    br $m10
veltra_local_run_workers_attention_pack_value_f16:
    setzi $m0, __runCodelet_AttentionPackValue
    br $m9
