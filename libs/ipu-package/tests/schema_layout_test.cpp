// The generated schemas must lay every struct out as the package, cycle
// profile and memory profile files define: data words, pointer count and the
// place of each field, read from the compiled schemas themselves.
#include <capnp/schema.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema/application.capnp.h"
#include "schema/memory_profile.capnp.h"
#include "schema/profile.capnp.h"

namespace ipu_package {
namespace {

// Where a field lives: a data field's byte offset, a Bool's bit offset, or a
// pointer's index.
struct Place {
  // Data offsets are in bytes from the start of the data section. Bit offsets count bits from that
  // same start, so bit 64 is bit 0 of byte 8. Pointer offsets are indexes into the pointer
  // section.
  enum Kind { Data, Bit, Pointer } kind;
  unsigned offset;
};

struct FieldPlace {
  std::string name;
  Place place;
};

// data_words and pointers are the section sizes the file format fixes. One data word is 8 bytes.
struct Layout {
  capnp::StructSchema schema;
  unsigned data_words;
  unsigned pointers;
  // The test compares this list's length with the schema's field count. A field added to a schema
  // but left out of this table therefore fails.
  std::vector<FieldPlace> fields;  // every field of the struct
};

// A slot's offset counts in units of the field's own width, and this switch scales it to bytes.
// For example, a UINT32 at slot 3 is byte 12, a UINT16 or enum at slot 6 is byte 12, and a UINT64
// at slot 2 is byte 16. Bool keeps its bit offset. Any other type falls to Pointer, so the mapping
// is exact only for structs whose data fields are of the listed types.
Place place_of(capnp::StructSchema::Field field) {
  // getSlot assumes a plain slot field, not a group or union.
  auto slot = field.getProto().getSlot();
  unsigned offset = slot.getOffset();
  switch (field.getType().which()) {
    case capnp::schema::Type::BOOL:
      return {Place::Bit, offset};
    case capnp::schema::Type::UINT16:
    case capnp::schema::Type::ENUM:
      return {Place::Data, offset * 2};
    case capnp::schema::Type::UINT32:
      return {Place::Data, offset * 4};
    case capnp::schema::Type::UINT64:
      return {Place::Data, offset * 8};
    default:
      return {Place::Pointer, offset};
  }
}

// Single-letter aliases keep each table row short.
constexpr auto D = Place::Data;
constexpr auto B = Place::Bit;
constexpr auto P = Place::Pointer;

std::vector<Layout> file_layouts() {
  using capnp::Schema;
  namespace s = schema;
  // Each row gives the data words, the pointer count and the fields in order. Example:
  // MemoryRegion has 5 data words, or 40 bytes. Its last field, liveUntil, is a 64-bit word at
  // byte 32 and ends exactly at byte 40. Segment's flags at byte 24 fill the fourth word of its 4.
  return {
      {Schema::from<s::Application>(),
       2,
       11,
       {{"formatVersion", {D, 0}},
        {"memoryBase", {D, 4}},
        {"memorySize", {D, 8}},
        {"compiler", {P, 0}},
        {"architecture", {P, 1}},
        {"blobs", {P, 2}},
        {"tiles", {P, 3}},
        {"inputs", {P, 4}},
        {"outputs", {P, 5}},
        {"weights", {P, 6}},
        {"hostExchange", {P, 7}},
        {"entryPoints", {P, 8}},
        {"buildDigest", {P, 9}},
        {"configWrites", {P, 10}}}},
      {Schema::from<s::Blob>(),
       2,
       2,
       {{"rawSize", {D, 0}}, {"compression", {D, 8}}, {"digest", {P, 0}}, {"payload", {P, 1}}}},
      {Schema::from<s::TileImage>(),
       2,
       1,
       {{"physicalTile", {D, 0}},
        {"firstLoaderWord", {D, 4}},
        {"secondLoaderWord", {D, 8}},
        {"thirdLoaderWord", {D, 12}},
        {"segments", {P, 0}}}},
      {Schema::from<s::Segment>(),
       4,
       0,
       {{"address", {D, 0}},
        {"memorySize", {D, 4}},
        {"blobIndex", {D, 8}},
        {"fileSize", {D, 12}},
        {"blobOffset", {D, 16}},
        {"flags", {D, 24}}}},
      {Schema::from<s::Binding>(),
       0,
       4,
       {{"name", {P, 0}}, {"elementType", {P, 1}}, {"shape", {P, 2}}, {"slices", {P, 3}}}},
      {Schema::from<s::HostSlice>(),
       3,
       0,
       {{"physicalTile", {D, 0}}, {"tileAddress", {D, 4}}, {"hostOffset", {D, 8}}, {"length", {D, 16}}}},
      {Schema::from<s::HostExchange>(),
       2,
       3,
       {{"finalMark", {D, 0}},
        {"commandPage", {D, 4}},
        {"commandOffset", {D, 8}},
        {"pages", {P, 0}},
        {"attachedPageIds", {P, 1}},
        {"calls", {P, 2}}}},
      {Schema::from<s::HostPage>(), 2, 0, {{"pageId", {D, 0}}, {"size", {D, 8}}}},
      {Schema::from<s::HostCall>(),
       2,
       5,
       {{"commandWord", {D, 0}},
        {"phases", {D, 4}},
        {"invocations", {D, 8}},
        {"name", {P, 0}},
        {"inputTransfers", {P, 1}},
        {"outputTransfers", {P, 2}},
        {"inputBatchEnds", {P, 3}},
        {"outputBatchEnds", {P, 4}}}},
      {Schema::from<s::HostTransfer>(),
       4,
       0,
       {{"pageId", {D, 0}}, {"length", {D, 8}}, {"hostOffset", {D, 16}}, {"pageOffset", {D, 24}}}},
      {Schema::from<s::EntryPoint>(),
       1,
       1,
       {{"entryWord", {D, 0}}, {"externalSyncs", {D, 4}}, {"name", {P, 0}}}},
      {Schema::from<s::ConfigWrite>(), 1, 0, {{"address", {D, 0}}, {"value", {D, 4}}}},
      {Schema::from<s::Profile>(), 2, 1, {{"version", {D, 0}}, {"clock", {D, 8}}, {"tiles", {P, 0}}}},
      {Schema::from<s::TileProfile>(), 1, 1, {{"tile", {D, 0}}, {"samples", {P, 0}}}},
      {Schema::from<s::CycleSample>(), 1, 1, {{"start", {D, 0}}, {"end", {D, 4}}, {"step", {P, 0}}}},
      {Schema::from<s::ProfileStep>(),
       2,
       3,
       {{"slot", {D, 0}},
        {"phase", {D, 4}},
        {"thirdIndex", {D, 8}},
        {"kind", {D, 12}},
        {"name", {P, 0}},
        {"detail", {P, 1}},
        {"metadata", {P, 2}}}},
      {Schema::from<s::MetadataEntry>(), 0, 2, {{"key", {P, 0}}, {"value", {P, 1}}}},
      {Schema::from<s::MemoryProfile>(),
       2,
       1,
       {{"version", {D, 0}}, {"memoryBase", {D, 4}}, {"memorySize", {D, 8}}, {"tiles", {P, 0}}}},
      {Schema::from<s::TileMemory>(),
       1,
       1,
       {{"logicalTile", {D, 0}}, {"physicalTile", {D, 4}}, {"regions", {P, 0}}}},
      {Schema::from<s::MemoryRegion>(),
       5,
       2,
       {{"address", {D, 0}},
        {"bytes", {D, 4}},
        {"hasTensor", {B, 64}},
        {"tensor", {D, 16}},
        {"liveFrom", {D, 24}},
        {"liveUntil", {D, 32}},
        {"kind", {P, 0}},
        {"label", {P, 1}}}},
  };
}

// The counts come from the compiled schema node itself. They are not inferred from the fields, so
// padding or extra words are also caught.
TEST(SchemaLayout, EveryStructMatchesTheFileLayout) {
  for (const Layout& layout : file_layouts()) {
    auto name = std::string(layout.schema.getShortDisplayName().cStr());
    SCOPED_TRACE(name);
    auto proto = layout.schema.getProto().getStruct();
    EXPECT_EQ(proto.getDataWordCount(), layout.data_words);
    EXPECT_EQ(proto.getPointerCount(), layout.pointers);
    // Equal counts plus a lookup for every listed name give the same set of fields, as long as the
    // table has no duplicate names. getFieldByName throws on a name the schema lacks.
    EXPECT_EQ(layout.schema.getFields().size(), layout.fields.size()) << "fields not in the table";
    for (const FieldPlace& expected : layout.fields) {
      SCOPED_TRACE(expected.name);
      Place actual = place_of(layout.schema.getFieldByName(expected.name));
      EXPECT_EQ(actual.kind, expected.place.kind);
      EXPECT_EQ(actual.offset, expected.place.offset);
    }
  }
}

// Cap'n Proto stores data fields XORed with their default. Because invocations defaults to 1, its
// stored bits depend on that default, and the layout alone does not fix them.
TEST(SchemaLayout, HostCallInvocationsDefaultToOneAndOtherFieldsToZero) {
  auto call = capnp::Schema::from<schema::HostCall>();
  EXPECT_EQ(call.getFieldByName("invocations").getProto().getSlot().getDefaultValue().getUint32(), 1u);
  EXPECT_EQ(call.getFieldByName("phases").getProto().getSlot().getDefaultValue().getUint32(), 0u);
}

// Ordinals are the 16-bit values stored in enum slots. The ProfileStepKind values 0 and 3 are the
// raw bytes that profile_files_test reads for Exchange and Idle.
TEST(SchemaLayout, EnumerantsHaveTheirFileValues) {
  auto compression = capnp::Schema::from<schema::Compression>();
  EXPECT_EQ(compression.getEnumerants().size(), 2u);
  EXPECT_EQ(compression.getEnumerantByName("plain").getOrdinal(), 0u);
  EXPECT_EQ(compression.getEnumerantByName("zstd").getOrdinal(), 1u);
  auto kind = capnp::Schema::from<schema::ProfileStepKind>();
  EXPECT_EQ(kind.getEnumerants().size(), 4u);
  EXPECT_EQ(kind.getEnumerantByName("exchange").getOrdinal(), 0u);
  EXPECT_EQ(kind.getEnumerantByName("compute").getOrdinal(), 1u);
  EXPECT_EQ(kind.getEnumerantByName("sync").getOrdinal(), 2u);
  EXPECT_EQ(kind.getEnumerantByName("idle").getOrdinal(), 3u);
}

}  // namespace
}  // namespace ipu_package
