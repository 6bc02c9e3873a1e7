// layer_norm_f16.cpp: affine LayerNorm over FP16 row shards, optionally after a residual add.
// The tile-assembly wrapper of the same name calls each class's
// __runCodelet_ entry on the six workers; KERNELS.md gives the arithmetic.
#include <poplar/Vertex.hpp>

class LayerNormAffineF16 : public poplar::MultiVertex {
 public:
  poplar::Input<poplar::Vector<half>> in, parameters;
  poplar::Output<poplar::Vector<half>> out;
  unsigned rows, columns, epsilon;
  bool compute(unsigned worker);  // placeholder for the stand-in SDK
};

class AddLayerNormAffineF16 : public poplar::MultiVertex {
 public:
  poplar::InOut<poplar::Vector<half>> in;
  poplar::Input<poplar::Vector<half>> residual, parameters;
  poplar::Output<poplar::Vector<half>> out;
  unsigned rows, columns, epsilon;
  bool compute(unsigned worker);  // placeholder for the stand-in SDK
};
