// layer_norm_f16.S: wrappers of the affine LayerNorm.
//
// Calling convention: link register $10; output address in $2, then the
// inputs in operand order, then the scalar arguments, from $3 on.
//
// veltra_layer_norm_affine_f16 (runs __runCodelet_LayerNormAffineF16)
//   $2 output shard, $3 input shard, $4 parameter block (weight row, bias row), $5 rows, $6 columns,
//   $7 epsilon word (epsilon x 2^30)
//
// veltra_add_layer_norm_affine_f16 (runs __runCodelet_AddLayerNormAffineF16)
//   $2 output shard, $3 input shard (receives input + residual), $4 residual shard, $5 parameter block,
//   $6 rows, $7 columns, $8 epsilon word
//
// Meaning: population variance, epsilon = word / 2^30, FP32 arithmetic, FP16 result (KERNELS.md).

    .globl veltra_layer_norm_affine_f16
    .type veltra_layer_norm_affine_f16, @function
    .section .text.veltra_layer_norm_affine_f16, "ax"
    .align 4
veltra_layer_norm_affine_f16:
    // Hands $2.. to the codelet as its fields and runs it on the six workers.
    call $m9, veltra_local_run_workers_layer_norm_affine_f16
    br $m10
veltra_local_run_workers_layer_norm_affine_f16:
    setzi $m0, __runCodelet_LayerNormAffineF16
    br $m9

    .globl veltra_add_layer_norm_affine_f16
    .type veltra_add_layer_norm_affine_f16, @function
    .section .text.veltra_add_layer_norm_affine_f16, "ax"
    .align 4
veltra_add_layer_norm_affine_f16:
    // Hands $2.. to the codelet as its fields and runs it on the six workers.
    call $m9, veltra_local_run_workers_add_layer_norm_affine_f16
    br $m10
veltra_local_run_workers_add_layer_norm_affine_f16:
    setzi $m0, __runCodelet_AddLayerNormAffineF16
    br $m9
