// The blocked GEMM planner: turns C = A x B into a self-contained schedule of
// waves of exchange and compute phases over resident operand blocks.
#pragma once

#include "ipu_compiler/blocked_gemm_config.hpp"
