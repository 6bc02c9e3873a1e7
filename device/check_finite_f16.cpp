// check_finite_f16.cpp: FP16 finiteness check over one row shard.
// The tile-assembly wrapper of the same name calls each class's
// __runCodelet_ entry on the six workers; KERNELS.md gives the arithmetic.
#include <poplar/Vertex.hpp>

class CheckFiniteF16 : public poplar::MultiVertex {
 public:
  poplar::Input<poplar::Vector<half>> in;
  poplar::Output<poplar::Vector<unsigned>> status;  // six words
  unsigned elements;
  bool compute(unsigned worker);  // placeholder for the stand-in SDK
};
