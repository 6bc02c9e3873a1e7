// flash_attention_f16.cpp: the softmax and merge codelets of flash attention
// for one kernel variant. Each build renames the twelve classes with the
// variant's class suffix (-DAttentionSoftmaxSmallQuerySmallKeyF16=...Q24_48K64_128),
// so several variants link into one tile image. KERNELS.md gives the arithmetic:
// scores scaled by 1/sqrt(ATTENTION_HEAD_DIMENSION), exp against the block's
// row maximum, FP32 row statistics; merges keep running FP32 (max, sum, output).
#include <poplar/Vertex.hpp>

#ifndef ATTENTION_HEAD_DIMENSION
#error "ATTENTION_HEAD_DIMENSION must be defined"
#endif
#ifndef ATTENTION_PADDED_HEAD_DIMENSION
#error "ATTENTION_PADDED_HEAD_DIMENSION must be defined"
#endif
#ifndef ATTENTION_KEY_BLOCK_COLUMNS
#error "ATTENTION_KEY_BLOCK_COLUMNS must be defined"
#endif
#ifndef ATTENTION_SMALL_QUERY_ROWS
#error "ATTENTION_SMALL_QUERY_ROWS must be defined"
#endif
#ifndef ATTENTION_LARGE_QUERY_ROWS
#error "ATTENTION_LARGE_QUERY_ROWS must be defined"
#endif
#ifndef ATTENTION_SMALL_KEY_ROWS
#error "ATTENTION_SMALL_KEY_ROWS must be defined"
#endif
#ifndef ATTENTION_LARGE_KEY_ROWS
#error "ATTENTION_LARGE_KEY_ROWS must be defined"
#endif

class AttentionSoftmaxSmallQuerySmallKeyF16 : public poplar::MultiVertex {
 public:
  poplar::Input<poplar::Vector<half>> scores;
  poplar::Output<poplar::Vector<half>> weights;  // probabilities, then FP32 (max, sum) per row
  bool compute(unsigned worker);                 // placeholder for the stand-in SDK
};

class AttentionSoftmaxSmallQueryLargeKeyF16 : public poplar::MultiVertex {
 public:
  poplar::Input<poplar::Vector<half>> scores;
  poplar::Output<poplar::Vector<half>> weights;  // probabilities, then FP32 (max, sum) per row
  bool compute(unsigned worker);                 // placeholder for the stand-in SDK
};

class AttentionSoftmaxLargeQuerySmallKeyF16 : public poplar::MultiVertex {
 public:
  poplar::Input<poplar::Vector<half>> scores;
  poplar::Output<poplar::Vector<half>> weights;  // probabilities, then FP32 (max, sum) per row
  bool compute(unsigned worker);                 // placeholder for the stand-in SDK
};

class AttentionSoftmaxLargeQueryLargeKeyF16 : public poplar::MultiVertex {
 public:
  poplar::Input<poplar::Vector<half>> scores;
  poplar::Output<poplar::Vector<half>> weights;  // probabilities, then FP32 (max, sum) per row
  bool compute(unsigned worker);                 // placeholder for the stand-in SDK
};

class AttentionMergeSmallQuerySingleBlockF16 : public poplar::MultiVertex {
 public:
  poplar::Input<poplar::Vector<half>> product;       // P x V of this block
  poplar::Input<poplar::Vector<half>> weights;       // its row statistics
  poplar::InOut<poplar::Vector<float>> accumulator;  // FP32 output, then (max, sum) per row
  bool compute(unsigned worker);                     // placeholder for the stand-in SDK
};

class AttentionMergeSmallQueryInitialBlockF16 : public poplar::MultiVertex {
 public:
  poplar::Input<poplar::Vector<half>> product;       // P x V of this block
  poplar::Input<poplar::Vector<half>> weights;       // its row statistics
  poplar::InOut<poplar::Vector<float>> accumulator;  // FP32 output, then (max, sum) per row
  bool compute(unsigned worker);                     // placeholder for the stand-in SDK
};

class AttentionMergeSmallQueryMiddleBlockF16 : public poplar::MultiVertex {
 public:
  poplar::Input<poplar::Vector<half>> product;       // P x V of this block
  poplar::Input<poplar::Vector<half>> weights;       // its row statistics
  poplar::InOut<poplar::Vector<float>> accumulator;  // FP32 output, then (max, sum) per row
  bool compute(unsigned worker);                     // placeholder for the stand-in SDK
};

class AttentionMergeSmallQueryFinalBlockF16 : public poplar::MultiVertex {
 public:
  poplar::Input<poplar::Vector<half>> product;       // P x V of this block
  poplar::Input<poplar::Vector<half>> weights;       // its row statistics
  poplar::InOut<poplar::Vector<float>> accumulator;  // FP32 output, then (max, sum) per row
  bool compute(unsigned worker);                     // placeholder for the stand-in SDK
};

class AttentionMergeLargeQuerySingleBlockF16 : public poplar::MultiVertex {
 public:
  poplar::Input<poplar::Vector<half>> product;       // P x V of this block
  poplar::Input<poplar::Vector<half>> weights;       // its row statistics
  poplar::InOut<poplar::Vector<float>> accumulator;  // FP32 output, then (max, sum) per row
  bool compute(unsigned worker);                     // placeholder for the stand-in SDK
};

class AttentionMergeLargeQueryInitialBlockF16 : public poplar::MultiVertex {
 public:
  poplar::Input<poplar::Vector<half>> product;       // P x V of this block
  poplar::Input<poplar::Vector<half>> weights;       // its row statistics
  poplar::InOut<poplar::Vector<float>> accumulator;  // FP32 output, then (max, sum) per row
  bool compute(unsigned worker);                     // placeholder for the stand-in SDK
};

class AttentionMergeLargeQueryMiddleBlockF16 : public poplar::MultiVertex {
 public:
  poplar::Input<poplar::Vector<half>> product;       // P x V of this block
  poplar::Input<poplar::Vector<half>> weights;       // its row statistics
  poplar::InOut<poplar::Vector<float>> accumulator;  // FP32 output, then (max, sum) per row
  bool compute(unsigned worker);                     // placeholder for the stand-in SDK
};

class AttentionMergeLargeQueryFinalBlockF16 : public poplar::MultiVertex {
 public:
  poplar::Input<poplar::Vector<half>> product;       // P x V of this block
  poplar::Input<poplar::Vector<half>> weights;       // its row statistics
  poplar::InOut<poplar::Vector<float>> accumulator;  // FP32 output, then (max, sum) per row
  bool compute(unsigned worker);                     // placeholder for the stand-in SDK
};
