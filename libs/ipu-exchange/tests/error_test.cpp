/*
 * Checks each ExchangeError factory for its kind, its what() message and its debug form. It also
 * checks that addresses print in lowercase hex without leading zeros. Finally, a thrown
 * ExchangeError must be caught as ipu_common::Error with the same kind name and message; if that
 * handler does not catch it, the exception escapes and fails the case.
 */
#include "ipu_exchange/error.hpp"

#include <gtest/gtest.h>

namespace ipu_exchange {
namespace {

TEST(ExchangeError, DisplayAndDebugForms) {
  struct Case {
    ExchangeError error;
    ExchangeError::Kind kind;
    std::string display;
    std::string debug;
  };
  // The Address debug form prints decimal: 327681 is 0x50001.
  const Case cases[] = {
      {ExchangeError::tile(1472), ExchangeError::Kind::Tile, "logical tile 1472 is out of range",
       "Tile(1472)"},
      {ExchangeError::duplicate_tile(), ExchangeError::Kind::DuplicateTile,
       "exchange endpoints must be distinct", "DuplicateTile"},
      {ExchangeError::count(0), ExchangeError::Kind::Count, "exchange count 0 is outside 1..=4148",
       "Count(0)"},
      {ExchangeError::receiver_set(), ExchangeError::Kind::ReceiverSet, "invalid multicast receiver set",
       "ReceiverSet"},
      {ExchangeError::schedule("sender delay"), ExchangeError::Kind::Schedule,
       "exchange schedule is not encodable: sender delay", "Schedule(\"sender delay\")"},
      {ExchangeError::address(0x50001), ExchangeError::Kind::Address, "tile address 0x50001 is not encodable",
       "Address(327681)"},
      {ExchangeError::host_packet(), ExchangeError::Kind::HostPacket,
       "host exchange address or length is not encodable", "HostPacket"},
  };
  // what() gives the display form, while debug() gives the kind name with its argument.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(std::string(c.error.what()), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(ExchangeError, AddressShowsLowerCaseHexWithoutLeadingZeros) {
  EXPECT_STREQ(ExchangeError::address(0xABC).what(), "tile address 0xabc is not encodable");
  EXPECT_STREQ(ExchangeError::address(0).what(), "tile address 0x0 is not encodable");
}

TEST(ExchangeError, IsCaughtAsCommonError) {
  try {
    throw ExchangeError::schedule("plan offset range");
  } catch (const ipu_common::Error& e) {
    EXPECT_EQ(e.kind_name(), "Schedule");
    EXPECT_EQ(e.display(), "exchange schedule is not encodable: plan offset range");
  }
}

}  // namespace
}  // namespace ipu_exchange
