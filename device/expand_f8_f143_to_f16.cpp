// expand_f8_f143_to_f16.cpp: expands one FP8 f143 weight block to FP16.
// The tile-assembly wrapper of the same name calls each class's
// __runCodelet_ entry on the six workers; KERNELS.md gives the arithmetic.
#include <poplar/Vertex.hpp>

class ExpandF8F143ToF16 : public poplar::MultiVertex {
 public:
  poplar::Input<poplar::Vector<unsigned char>> in;
  poplar::Output<poplar::Vector<half>> out;
  unsigned elements;
  signed char scale;
  bool compute(unsigned worker);  // placeholder for the stand-in SDK
};
