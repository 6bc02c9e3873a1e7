/*
 * Tests TemplateRecords, which turns a per-instance column of words into a StaticTemplateValue. A
 * column equal in every instance becomes an immediate when it is small enough and a shared slot
 * otherwise. A varying column takes a record slot, which adds one word to each instance's record.
 * Both kinds of slot are deduplicated, and record_words counts record slots only. Each index space
 * stops at 0x10000 entries, and a failing call leaves the stored state unchanged.
 */
#include "ipu_runtime/static_codegen/template_records.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "codegen_fixture.hpp"

namespace ipu_runtime::static_codegen {
namespace {

using test::error_text;
using W = StaticTemplateRecordWord;

// Error text expected once a new record or shared slot index no longer fits the 16-bit index that
// the slot-limit tests cast to.
constexpr const char* kIntegerConversion = "out of range integral type conversion attempted";

// Reads one slot across all instances, in instance order; it dereferences as_value, so use it only
// for slots holding numeric words.
std::vector<std::uint32_t> column_of(const TemplateRecords& records, std::size_t slot) {
  std::vector<std::uint32_t> out;
  for (const auto& record : records.records()) out.push_back(*record.at(slot).as_value());
  return out;
}

TEST(TemplateRecords, EqualColumnsShareOneRecordSlot) {
  TemplateRecords records(3);
  const std::vector<std::uint32_t> addresses{0x1000, 0x2000, 0x3000};
  EXPECT_EQ(records.values(addresses), StaticTemplateValue::record(0));
  EXPECT_EQ(records.values(std::vector<std::uint32_t>{1, 0, 1}), StaticTemplateValue::record(1));
  // A column equal to a stored one returns the same slot again, and record_words stays at 2.
  EXPECT_EQ(records.values(addresses), StaticTemplateValue::record(0));
  EXPECT_EQ(records.record_words(), 2u);
  EXPECT_EQ(column_of(records, 0), addresses);
  EXPECT_EQ(column_of(records, 1), (std::vector<std::uint32_t>{1, 0, 1}));
}

TEST(TemplateRecords, UniformColumnsAreImmediateOrShared) {
  TemplateRecords records(2);
  EXPECT_EQ(records.values(std::vector<std::uint32_t>{7, 7}), StaticTemplateValue::immediate(7));
  // 0xFFFFF is still an immediate, while 0x100000 below falls to a shared slot; equal shared
  // values reuse their index, as 0x100000 does with shared(0).
  EXPECT_EQ(records.values(std::vector<std::uint32_t>{0xFFFFF, 0xFFFFF}),
            StaticTemplateValue::immediate(0xFFFFF));
  EXPECT_EQ(records.values(std::vector<std::uint32_t>{0x100000, 0x100000}), StaticTemplateValue::shared(0));
  EXPECT_EQ(records.values(std::vector<std::uint32_t>{0x200000, 0x200000}), StaticTemplateValue::shared(1));
  EXPECT_EQ(records.values(std::vector<std::uint32_t>{0x100000, 0x100000}), StaticTemplateValue::shared(0));
  // shared() uses the same deduplicated list, so a symbol takes the next index 2 and value
  // 0x200000 finds its existing index 1.
  EXPECT_EQ(records.shared(W::symbol("veltra_gelu_f16")), StaticTemplateValue::shared(2));
  EXPECT_EQ(records.shared(W::value(0x200000)), StaticTemplateValue::shared(1));
  EXPECT_EQ(records.shared_values(),
            (std::vector<W>{W::value(0x100000), W::value(0x200000), W::symbol("veltra_gelu_f16")}));
  EXPECT_EQ(records.record_words(), 0u);
}

TEST(TemplateRecords, OneInstanceNeverGrowsTheRecord) {
  TemplateRecords records(1);
  EXPECT_EQ(records.values(std::vector<std::uint32_t>{0x4C000}), StaticTemplateValue::immediate(0x4C000));
  // With one instance every column is uniform, so a value too large for an immediate goes to a
  // shared slot, never a record slot.
  EXPECT_EQ(records.values(std::vector<std::uint32_t>{0x123456}), StaticTemplateValue::shared(0));
  EXPECT_EQ(records.record_words(), 0u);
}

TEST(TemplateRecords, PushColumnAppendsOneWordPerInstance) {
  TemplateRecords records(2);
  // push_column returns the new slot index and takes one word per instance, so the third word here
  // is not stored.
  EXPECT_EQ(records.push_column(std::vector<W>{W::value(1), W::value(2), W::value(3)}), 0);
  EXPECT_EQ(records.push_column(std::vector<W>{W::symbol("veltra_a"), W::symbol("veltra_b")}), 1);
  EXPECT_EQ(records.records(), (std::vector<StaticTemplateRecord>{{W::value(1), W::symbol("veltra_a")},
                                                                  {W::value(2), W::symbol("veltra_b")}}));
  TemplateRecords none(0);
  // With zero instances nothing is stored, yet index 0 is still returned.
  EXPECT_EQ(none.push_column(std::vector<W>{W::value(1)}), 0);
  EXPECT_TRUE(none.records().empty());
}

TEST(TemplateRecords, RecordSlotLimit) {
  TemplateRecords records(2);
  for (std::uint32_t slot = 0; slot < 0x10000; ++slot) {
    ASSERT_EQ(records.values(std::vector<std::uint32_t>{slot, slot + 1}),
              StaticTemplateValue::record(static_cast<std::uint16_t>(slot)));
  }
  EXPECT_EQ(records.record_words(), 0x10000u);
  // A new varying column would now need index 0x10000, so both values() and push_column throw
  // instead of adding a word.
  EXPECT_EQ(error_text<RuntimeError>([&] {
              records.values(std::vector<std::uint32_t>{9, 1});
            }),
            kIntegerConversion);
  EXPECT_EQ(error_text<RuntimeError>([&] {
              records.push_column(std::vector<W>{W::value(9), W::value(1)});
            }),
            kIntegerConversion);
  EXPECT_EQ(records.record_words(), 0x10000u);
  EXPECT_EQ(records.records()[1].size(), 0x10000u);
  // Stored columns are still found, uniform ones still need no slot.
  EXPECT_EQ(records.values(std::vector<std::uint32_t>{0xFFFF, 0x10000}), StaticTemplateValue::record(0xFFFF));
  EXPECT_EQ(records.values(std::vector<std::uint32_t>{4, 4}), StaticTemplateValue::immediate(4));
}

TEST(TemplateRecords, SharedSlotLimit) {
  TemplateRecords records(1);
  for (std::uint32_t i = 0; i < 0x10000; ++i) {
    ASSERT_EQ(records.shared(W::value(i)), StaticTemplateValue::shared(static_cast<std::uint16_t>(i)));
  }
  EXPECT_EQ(error_text<RuntimeError>([&] { records.shared(W::value(0x10000)); }), kIntegerConversion);
  // 0x100000 is too large for an immediate, so with one instance it needs a new shared slot and
  // hits the same limit.
  EXPECT_EQ(error_text<RuntimeError>([&] { records.values(std::vector<std::uint32_t>{0x100000}); }),
            kIntegerConversion);
  EXPECT_EQ(records.shared_values().size(), 0x10000u);
  EXPECT_EQ(records.shared(W::value(0xFFFF)), StaticTemplateValue::shared(0xFFFF));
}

}  // namespace
}  // namespace ipu_runtime::static_codegen
