// quantize_a16_to_a32_f143.S: wrappers of the FP8 activation quantisers.
//
// Calling convention: link register $10; output address in $2, then the
// inputs in operand order, then the scalar arguments, from $3 on.
//
// veltra_quantize_a16_to_a32_f143 (runs __runCodelet_QuantizeA16ToA32F143)
//   $2 FP8 block, $3 FP16 row shard, $4 same shard, $5 rows, $6 columns, $7 activation scale s (signed byte)
//
// veltra_quantize_reblock_a16_to_a32_f143 (runs __runCodelet_QuantizeReblockA16ToA32F143)
//   $2 FP8 block, $3 FP16 row shard, $4 same shard, $5 packed (source rows, shard rows),
//   $6 packed (0, destination row offset), $7 copy rows + panels x 65536, $8 activation scale
//   (row pairs: two 10-bit fields, as ipu_compiler::pack_reblock_row_pair packs them)
//
// Meaning: code of x x 2^-s, saturating at +-240; stochastic rounding unless QUANTIZE_STOCHASTIC_ROUNDING=0 (KERNELS.md).

    .globl veltra_quantize_a16_to_a32_f143
    .type veltra_quantize_a16_to_a32_f143, @function
    .section .text.veltra_quantize_a16_to_a32_f143, "ax"
    .align 4
veltra_quantize_a16_to_a32_f143:
    // Hands $2.. to the codelet as its fields and runs it on the six workers.
    call $m9, veltra_local_run_workers_quantize_a16_to_a32_f143
    br $m10
veltra_local_run_workers_quantize_a16_to_a32_f143:
    setzi $m0, __runCodelet_QuantizeA16ToA32F143
    br $m9

    .globl veltra_quantize_reblock_a16_to_a32_f143
    .type veltra_quantize_reblock_a16_to_a32_f143, @function
    .section .text.veltra_quantize_reblock_a16_to_a32_f143, "ax"
    .align 4
veltra_quantize_reblock_a16_to_a32_f143:
    // Hands $2.. to the codelet as its fields and runs it on the six workers.
    call $m9, veltra_local_run_workers_quantize_reblock_a16_to_a32_f143
    br $m10
veltra_local_run_workers_quantize_reblock_a16_to_a32_f143:
    setzi $m0, __runCodelet_QuantizeReblockA16ToA32F143
    br $m9
