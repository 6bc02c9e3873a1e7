// quantize_a16_to_a32_f143.cpp: quantises FP16 activations to FP8 f143 GEMM input blocks.
// The tile-assembly wrapper of the same name calls each class's
// __runCodelet_ entry on the six workers; KERNELS.md gives the arithmetic.
#include <poplar/Vertex.hpp>

#ifndef QUANTIZE_STOCHASTIC_ROUNDING
#define QUANTIZE_STOCHASTIC_ROUNDING 1
#endif

class QuantizeA16ToA32F143 : public poplar::MultiVertex {
 public:
  poplar::Input<poplar::Vector<half>> in;
  poplar::Output<poplar::Vector<unsigned char>> out;
  unsigned rows, columns;
  signed char scale;
  bool compute(unsigned worker);  // placeholder for the stand-in SDK
};

class QuantizeReblockA16ToA32F143 : public poplar::MultiVertex {
 public:
  poplar::Input<poplar::Vector<half>> in;
  poplar::Output<poplar::Vector<unsigned char>> out;
  unsigned dimensions, offset, copy;
  signed char scale;
  bool compute(unsigned worker);  // placeholder for the stand-in SDK
};
