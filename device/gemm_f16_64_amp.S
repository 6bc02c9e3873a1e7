// gemm_f16_64_amp.S: the blocked GEMM kernel of one shape, and the two
// matrix products of flash attention. Every build names its symbols through
// its definitions, so any number of shapes link into one tile image.
//
// Definitions:
//   GEMM_INNER_BLOCK_DIMENSION  inner block (columns of a left block)
//   GEMM_OUTPUT_COLUMNS         output block columns
//   GEMM_SMALL_ROWS             row count of the small-row kernels
//   GEMM_LARGE_ROWS             row count of the large-row kernels (not with
//                               GEMM_SINGLE_ROWS)
//   GEMM_SINGLE_ROWS            one row count: only the two small symbols
//   GEMM_INIT_SMALL_SYMBOL, GEMM_ACCUMULATE_SMALL_SYMBOL,
//   GEMM_INIT_LARGE_SYMBOL, GEMM_ACCUMULATE_LARGE_SYMBOL
//                               the kernel symbols this object defines
//   GEMM_INTERLEAVED_WEIGHTS=1  weights are the expanded FP16 blocks of FP8
//   GEMM_NATIVE_FP8=1           f143 operands and the product scale argument
//   GEMM_STOCHASTIC_ROUNDING=0  native FP8: round to nearest even at the end
//
// Contract of every kernel: link $10; $2 output block (C16, FP16), $3 left
// block, $4 weight block (FP16, or f143 codes with GEMM_NATIVE_FP8), and with
// GEMM_NATIVE_FP8 $5 the product scale (6-bit two's complement). `init`
// starts the FP32 accumulator, `accumulate` adds to it; both store the
// running sum rounded to FP16. Attention: qk $3 query block, $4 key block,
// output the scores; pv $3 probabilities, $4 value block (KERNELS.md).

#ifndef GEMM_INNER_BLOCK_DIMENSION
#error "GEMM_INNER_BLOCK_DIMENSION must be defined"
#endif
#ifndef GEMM_OUTPUT_COLUMNS
#error "GEMM_OUTPUT_COLUMNS must be defined"
#endif
#ifndef GEMM_SMALL_ROWS
#error "GEMM_SMALL_ROWS must be defined"
#endif
#ifndef GEMM_INIT_SMALL_SYMBOL
#error "GEMM_INIT_SMALL_SYMBOL must be defined"
#endif
#ifndef GEMM_ACCUMULATE_SMALL_SYMBOL
#error "GEMM_ACCUMULATE_SMALL_SYMBOL must be defined"
#endif
#ifndef GEMM_STOCHASTIC_ROUNDING
#define GEMM_STOCHASTIC_ROUNDING 1
#endif

    .section .text.gemm_small, "ax"
    .align 4
    .globl GEMM_INIT_SMALL_SYMBOL
GEMM_INIT_SMALL_SYMBOL:
    setzi $m0, 0
    .globl GEMM_ACCUMULATE_SMALL_SYMBOL
GEMM_ACCUMULATE_SMALL_SYMBOL:
    br $m10

#ifndef GEMM_SINGLE_ROWS
#ifndef GEMM_LARGE_ROWS
#error "GEMM_LARGE_ROWS must be defined unless GEMM_SINGLE_ROWS is"
#endif
#ifndef GEMM_INIT_LARGE_SYMBOL
#error "GEMM_INIT_LARGE_SYMBOL must be defined unless GEMM_SINGLE_ROWS is"
#endif
#ifndef GEMM_ACCUMULATE_LARGE_SYMBOL
#error "GEMM_ACCUMULATE_LARGE_SYMBOL must be defined unless GEMM_SINGLE_ROWS is"
#endif
    .section .text.gemm_large, "ax"
    .align 4
    .globl GEMM_INIT_LARGE_SYMBOL
GEMM_INIT_LARGE_SYMBOL:
    setzi $m0, 0
    .globl GEMM_ACCUMULATE_LARGE_SYMBOL
GEMM_ACCUMULATE_LARGE_SYMBOL:
    br $m10
#endif
