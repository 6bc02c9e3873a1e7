// flash_attention_f16.S: the kernel wrappers of flash attention for one kernel
// variant. Each build renames every veltra_ symbol with the variant suffix
// (-Dveltra_attention_softmax_small_query_small_key_f16=..._q24_48_k64_128) and
// every codelet entry with the class suffix, matching flash_attention_f16.cpp.
//
// Contracts (link $10; output in $2, inputs from $3):
//   attention_softmax_<q>_query_<k>_key_f16   $2 weights, $3 scores, $4 scores;
//       s = score / sqrt(h); P = exp(s - rowmax) as FP16, (rowmax, rowsum) FP32
//   attention_merge_<q>_query_<stage>_block_f16  $2 accumulator (FP32), $3 the
//       block's P x V, $4 its weights (statistics); stage single, initial, middle, final
//   attention_f32_to_f16   $2 task output (FP16), $3 accumulator, $4 query block,
//       $5 ceil(query rows x h / 2)
// <q> and <k> pick the small or large query and key row counts of the variant.

    .section .text.veltra_attention_softmax_small_query_small_key_f16, "ax"
    .align 4
    .globl veltra_attention_softmax_small_query_small_key_f16
veltra_attention_softmax_small_query_small_key_f16:
    setzi $m0, __runCodelet_AttentionSoftmaxSmallQuerySmallKeyF16
    br $m10

    .section .text.veltra_attention_softmax_small_query_large_key_f16, "ax"
    .align 4
    .globl veltra_attention_softmax_small_query_large_key_f16
veltra_attention_softmax_small_query_large_key_f16:
    setzi $m0, __runCodelet_AttentionSoftmaxSmallQueryLargeKeyF16
    br $m10

    .section .text.veltra_attention_softmax_large_query_small_key_f16, "ax"
    .align 4
    .globl veltra_attention_softmax_large_query_small_key_f16
veltra_attention_softmax_large_query_small_key_f16:
    setzi $m0, __runCodelet_AttentionSoftmaxLargeQuerySmallKeyF16
    br $m10

    .section .text.veltra_attention_softmax_large_query_large_key_f16, "ax"
    .align 4
    .globl veltra_attention_softmax_large_query_large_key_f16
veltra_attention_softmax_large_query_large_key_f16:
    setzi $m0, __runCodelet_AttentionSoftmaxLargeQueryLargeKeyF16
    br $m10

    .section .text.veltra_attention_merge_small_query_single_block_f16, "ax"
    .align 4
    .globl veltra_attention_merge_small_query_single_block_f16
veltra_attention_merge_small_query_single_block_f16:
    setzi $m0, __runCodelet_AttentionMergeSmallQuerySingleBlockF16
    br $m10

    .section .text.veltra_attention_merge_small_query_initial_block_f16, "ax"
    .align 4
    .globl veltra_attention_merge_small_query_initial_block_f16
veltra_attention_merge_small_query_initial_block_f16:
    setzi $m0, __runCodelet_AttentionMergeSmallQueryInitialBlockF16
    br $m10

    .section .text.veltra_attention_merge_small_query_middle_block_f16, "ax"
    .align 4
    .globl veltra_attention_merge_small_query_middle_block_f16
veltra_attention_merge_small_query_middle_block_f16:
    setzi $m0, __runCodelet_AttentionMergeSmallQueryMiddleBlockF16
    br $m10

    .section .text.veltra_attention_merge_small_query_final_block_f16, "ax"
    .align 4
    .globl veltra_attention_merge_small_query_final_block_f16
veltra_attention_merge_small_query_final_block_f16:
    setzi $m0, __runCodelet_AttentionMergeSmallQueryFinalBlockF16
    br $m10

    .section .text.veltra_attention_merge_large_query_single_block_f16, "ax"
    .align 4
    .globl veltra_attention_merge_large_query_single_block_f16
veltra_attention_merge_large_query_single_block_f16:
    setzi $m0, __runCodelet_AttentionMergeLargeQuerySingleBlockF16
    br $m10

    .section .text.veltra_attention_merge_large_query_initial_block_f16, "ax"
    .align 4
    .globl veltra_attention_merge_large_query_initial_block_f16
veltra_attention_merge_large_query_initial_block_f16:
    setzi $m0, __runCodelet_AttentionMergeLargeQueryInitialBlockF16
    br $m10

    .section .text.veltra_attention_merge_large_query_middle_block_f16, "ax"
    .align 4
    .globl veltra_attention_merge_large_query_middle_block_f16
veltra_attention_merge_large_query_middle_block_f16:
    setzi $m0, __runCodelet_AttentionMergeLargeQueryMiddleBlockF16
    br $m10

    .section .text.veltra_attention_merge_large_query_final_block_f16, "ax"
    .align 4
    .globl veltra_attention_merge_large_query_final_block_f16
veltra_attention_merge_large_query_final_block_f16:
    setzi $m0, __runCodelet_AttentionMergeLargeQueryFinalBlockF16
    br $m10

    .section .text.veltra_attention_f32_to_f16, "ax"
    .align 4
    .globl veltra_attention_f32_to_f16
veltra_attention_f32_to_f16:
    br $m10
