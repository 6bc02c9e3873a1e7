// attention_unpack_f16.cpp: writes one task's FP16 head output into the A16 attention output.
// The tile-assembly wrapper of the same name calls each class's
// __runCodelet_ entry on the six workers; KERNELS.md gives the arithmetic.
#include <poplar/Vertex.hpp>

#ifndef ATTENTION_HEAD_DIMENSION
#error "ATTENTION_HEAD_DIMENSION must be defined"
#endif

class AttentionUnpackHead : public poplar::MultiVertex {
 public:
  poplar::Input<poplar::Vector<half>> in;
  poplar::Output<poplar::Vector<half>> out;
  unsigned queryRows, column;
  bool compute(unsigned worker);  // placeholder for the stand-in SDK
};
