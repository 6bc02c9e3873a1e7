// Helpers shared by the encoder tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include "ipu_exchange/error.hpp"
#include "ipu_exchange/topology.hpp"

namespace ipu_exchange {

inline void PrintTo(const ExchangeError& e, std::ostream* os) { *os << e.debug(); }

// The error a call throws; a test failure when it throws none.
template <typename F>
ExchangeError error_of(F&& f) {
  try {
    f();
  } catch (const ExchangeError& e) {
    return e;
  }
  ADD_FAILURE() << "no ExchangeError thrown";
  return ExchangeError::schedule("<none thrown>");
}

inline const Topology& c600() {
  static const Topology topology = Topology::c600();
  return topology;
}

// The logical id of a physical C600 tile.
inline std::uint16_t logical_of(std::uint16_t physical) {
  const auto ids = c600().physical_ids();
  return static_cast<std::uint16_t>(std::ranges::find(ids, physical) - ids.begin());
}

}  // namespace ipu_exchange
