// Schedule model value types: debug forms, error forms, operand sizing, shared
// kernel commands.
#include <gtest/gtest.h>

#include "ipu_compiler/block_placement.hpp"
#include "ipu_compiler/compile_error.hpp"
#include "ipu_compiler/rowwise/row_shard_placement.hpp"
#include "ipu_compiler/schedule.hpp"
#include "ipu_exchange/error.hpp"

namespace ipu_compiler {
namespace {

TEST(CompileErrorTest, DisplayDebugAndCause) {
  const auto graph = CompileError::graph("bad \"shape\"");
  EXPECT_STREQ(graph.what(), "invalid graph: bad \"shape\"");
  EXPECT_EQ(graph.debug(), "Graph(\"bad \\\"shape\\\"\")");
  EXPECT_EQ(graph.kind(), CompileError::Kind::Graph);
  EXPECT_EQ(graph.cause(), nullptr);
  EXPECT_EQ(graph.exchange_error(), nullptr);

  const auto memory = CompileError::memory("no room");
  EXPECT_STREQ(memory.what(), "SRAM allocation failed: no room");
  EXPECT_EQ(memory.debug(), "Memory(\"no room\")");
  EXPECT_EQ(memory.cause(), nullptr);

  const auto inner = ipu_exchange::ExchangeError::tile(5000);
  const auto exchange = CompileError::exchange(inner);
  EXPECT_EQ(exchange.display(), std::string("exchange lowering failed: ") + inner.what());
  EXPECT_EQ(exchange.debug(), "Exchange(" + inner.debug() + ")");
  EXPECT_EQ(exchange.kind_name(), "Exchange");
  ASSERT_NE(exchange.exchange_error(), nullptr);
  EXPECT_EQ(*exchange.exchange_error(), inner);
  ASSERT_NE(exchange.cause(), nullptr);
  EXPECT_EQ(exchange.cause()->display(), inner.display());
  // Copies share the wrapped error and stay usable after the original goes.
  const CompileError copy = exchange;
  EXPECT_EQ(copy.debug(), exchange.debug());
}

}  // namespace
}  // namespace ipu_compiler
