// attention_pack_f16.cpp: packs one head's query, key or value columns into padded attention blocks.
// The tile-assembly wrapper of the same name calls each class's
// __runCodelet_ entry on the six workers; KERNELS.md gives the arithmetic.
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

class AttentionPackQuery : public poplar::MultiVertex {
 public:
  poplar::InOut<poplar::Vector<half>> data;
  unsigned shardRows, column, offsets, rows, blockRows;
  bool compute(unsigned worker);  // placeholder for the stand-in SDK
};

class AttentionPackKey : public poplar::MultiVertex {
 public:
  poplar::InOut<poplar::Vector<half>> data;
  unsigned shardRows, column, offsets, rows, blockRows;
  bool compute(unsigned worker);  // placeholder for the stand-in SDK
};

class AttentionPackValue : public poplar::MultiVertex {
 public:
  poplar::InOut<poplar::Vector<half>> data;
  unsigned shardRows, column, offsets, rows, blockRows;
  bool compute(unsigned worker);  // placeholder for the stand-in SDK
};
