/*
 * Tests TensorArchive, the reader for safetensors data: an 8-byte header length, a JSON header
 * giving each tensor's dtype, shape and data_offsets, then a data area. from_bytes checks
 * everything when it builds the archive, so a malformed archive fails there. Header problems raise
 * a SafeTensors fault of kind Header, and offset problems one of kind Layout. tensor_f32,
 * tensor_shape and tensor_dtype then serve tensors by name. open reads a file and reports OS
 * failures as Io. raw_archive builds byte-exact archives, including broken ones the writer helpers
 * do not produce.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ipu_models/model_error.hpp"
#include "ipu_models/tensor_archive.hpp"
#include "ipu_models_testing/safetensors_writer.hpp"
#include "test_support/temp_folder.hpp"

namespace ipu_models {
namespace {

using test_support::TempFolder;
using Fault = ModelError::SafeTensorsFault;

// An archive from a header text and a data area written as given.
std::vector<std::byte> raw_archive(const std::string& header, std::size_t data_bytes,
                                   std::uint64_t length_field) {
  // Byte b takes bits 8b to 8b + 7 of the length field, so the length is stored least significant
  // byte first.
  std::vector<std::byte> out(8);
  for (int b = 0; b < 8; ++b) out[b] = static_cast<std::byte>(length_field >> (8 * b));
  for (char c : header) out.push_back(static_cast<std::byte>(c));
  // Tests only count the data bytes, so a fixed fill value serves.
  out.resize(out.size() + data_bytes, std::byte{0x5a});
  return out;
}
std::vector<std::byte> raw_archive(const std::string& header, std::size_t data_bytes) {
  // The length field matches the header text, which is the well-formed case.
  return raw_archive(header, data_bytes, header.size());
}

ModelError open_error(std::vector<std::byte> bytes) {
  try {
    TensorArchive::from_bytes(std::move(bytes));
  } catch (const ModelError& e) {
    return e;
  }
  ADD_FAILURE() << "archive opened";
  return ModelError::invalid("");
}

TEST(TensorArchive, ReadsValuesShapesAndTypesByName) {
  const std::vector<float> a = {1.5f, -2.0f, 3.25f, 0.0f, 1e-30f, -7.0f};
  const std::vector<float> b = {42.0f};
  // Data is laid out in list order with no gaps: a takes 6 * 4 = 24 bytes and half takes 2, so
  // scalar begins at data byte 26.
  std::vector<testing::StoredTensor> tensors = {
      testing::f32_tensor("a", {2, 3}, a),
      testing::StoredTensor{"half", "F16", {1}, {std::byte{0}, std::byte{0x3c}}},
      testing::f32_tensor("scalar", {}, b),
      testing::f32_tensor("empty", {0, 4}, {}),
  };
  TensorArchive archive = TensorArchive::from_bytes(testing::encode_safetensors(tensors));
  EXPECT_EQ(archive.tensor_f32("a"), a);
  EXPECT_EQ(archive.tensor_shape("a"), (std::vector<std::size_t>{2, 3}));
  // "scalar" starts 2 bytes past an aligned offset: its data is copied out.
  EXPECT_EQ(archive.tensor_f32("scalar"), b);
  // A shape of [] is a one-element scalar, while a zero dimension means no elements at all.
  EXPECT_TRUE(archive.tensor_shape("scalar").empty());
  EXPECT_TRUE(archive.tensor_f32("empty").empty());
  EXPECT_EQ(archive.tensor_dtype("half"), "F16");
  // Names come back in header order, not sorted: empty follows scalar.
  EXPECT_EQ(archive.tensor_names(), (std::vector<std::string>{"a", "half", "scalar", "empty"}));
}

TEST(TensorArchive, ReportsAnUnknownNameAndAnotherElementType) {
  std::vector<testing::StoredTensor> tensors = {
      testing::StoredTensor{"vision_model.half", "F16", {2}, std::vector<std::byte>(4)}};
  TensorArchive archive = TensorArchive::from_bytes(testing::encode_safetensors(tensors));
  try {
    archive.tensor_f32("vision_model.half");
    FAIL();
  } catch (const ModelError& e) {
    EXPECT_EQ(e.kind(), ModelError::Kind::Invalid);
    EXPECT_STREQ(e.what(), "invalid SigLIP model: vision_model.half has F16 data, expected F32");
  }
  for (bool shape : {false, true}) {
    try {
      // A missing name fails the same way whether the shape or the values are asked for.
      shape ? (void)archive.tensor_shape("missing") : (void)archive.tensor_f32("missing");
      FAIL();
    } catch (const ModelError& e) {
      EXPECT_EQ(e.safetensors_fault(), Fault::NotFound);
      EXPECT_STREQ(e.what(), "SafeTensors error: tensor \"missing\" not found");
      EXPECT_EQ(e.debug(), "SafeTensors(NotFound(\"missing\"))");
    }
  }
}

TEST(TensorArchive, RejectsMalformedArchivesWithAClearError) {
  struct Case {
    const char* what;
    std::vector<std::byte> bytes;
    Fault fault;
    std::string message;
  };
  const std::string one = R"({"t":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
  // one is 54 bytes, so with 8 data bytes the file holds 8 + 54 + 8 = 70, and a length field of 63
  // would need 8 + 63 = 71. Two dimensions of 2^32 multiply to 2^64, past 64 bits. 3 F32 elements
  // need 12 bytes, not 8. In the overlap and gap cases b must start where a ends, at 8 or 4. The
  // trailing case leaves 4 of 12 bytes unused. Duplicate keys are refused at any depth of the
  // header.
  const Case cases[] = {
      {"shorter than the length field", std::vector<std::byte>(5), Fault::Header,
       "file of 5 bytes is too short for the 8-byte header length"},
      {"header past the end", raw_archive(one, 8, one.size() + 9), Fault::Header,
       "header length 63 runs past the end of the 70-byte file"},
      {"header over the cap", raw_archive(one, 8, 100'000'001), Fault::Header,
       "header length 100000001 exceeds the limit of 100000000 bytes"},
      {"header length near 2^64", raw_archive(one, 8, ~std::uint64_t{0}), Fault::Header,
       "header length 18446744073709551615 exceeds the limit of 100000000 bytes"},
      {"not JSON", raw_archive("{\"t\": ", 0), Fault::Header, ""},
      {"not an object", raw_archive("[1, 2]", 0), Fault::Header, "header is not a JSON object"},
      {"duplicate tensor",
       raw_archive(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},)"
                   R"("t":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})",
                   8),
       Fault::Header, "header is not valid JSON: duplicate key \"t\" in the top-level object"},
      {"duplicate field",
       raw_archive(R"({"t":{"dtype":"F32","shape":[1],"dtype":"F16","data_offsets":[0,4]}})", 4),
       Fault::Header, "header is not valid JSON: duplicate key \"dtype\" in object \"t\""},
      {"shape not a list", raw_archive(R"({"t":{"dtype":"F32","shape":{"a":1},"data_offsets":[0,4]}})", 4),
       Fault::Header, "tensor \"t\": shape is not a list"},
      {"nested offset", raw_archive(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[[0],4]}})", 4),
       Fault::Header, "tensor \"t\": data_offsets holds array, expected a non-negative integer"},
      {"entry not an object", raw_archive(R"({"t":3})", 0), Fault::Header, "tensor \"t\" is not an object"},
      {"no dtype", raw_archive(R"({"t":{"shape":[],"data_offsets":[0,0]}})", 0), Fault::Header,
       "tensor \"t\" has no \"dtype\""},
      {"unknown dtype", raw_archive(R"({"t":{"dtype":"F33","shape":[],"data_offsets":[0,4]}})", 4),
       Fault::Header, "tensor \"t\": unknown dtype \"F33\""},
      {"negative dimension", raw_archive(R"({"t":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", 4),
       Fault::Header, "tensor \"t\": shape holds integer -1, expected a non-negative integer"},
      {"element count overflow",
       raw_archive(R"({"t":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,0]}})", 0),
       Fault::Header, "tensor \"t\": element count overflow"},
      {"three offsets", raw_archive(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[0,4,8]}})", 4),
       Fault::Header, "tensor \"t\": data_offsets is not a list of two offsets"},
      {"reversed offsets", raw_archive(R"({"t":{"dtype":"F32","shape":[0],"data_offsets":[4,0]}})", 4),
       Fault::Layout, "tensor \"t\": data_offsets [4, 0] lie outside the 4-byte data area"},
      {"past the data", raw_archive(R"({"t":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 4),
       Fault::Layout, "tensor \"t\": data_offsets [0, 8] lie outside the 4-byte data area"},
      {"wrong byte length", raw_archive(R"({"t":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", 8),
       Fault::Layout, "tensor \"t\": 8 bytes of data for 3 F32 elements"},
      {"overlap",
       raw_archive(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
                   R"("b":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})",
                   12),
       Fault::Layout,
       "tensor \"b\" starts at data byte 4, expected 8: tensors must follow one another without gaps or "
       "overlaps"},
      {"gap",
       raw_archive(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},)"
                   R"("b":{"dtype":"F32","shape":[1],"data_offsets":[8,12]}})",
                   12),
       Fault::Layout,
       "tensor \"b\" starts at data byte 8, expected 4: tensors must follow one another without gaps or "
       "overlaps"},
      {"trailing bytes", raw_archive(one, 12), Fault::Layout,
       "tensors end at data byte 8, but the data area holds 12 bytes"},
      {"metadata not strings", raw_archive(R"({"__metadata__":{"format":1}})", 0), Fault::Header,
       "\"__metadata__\" value \"format\" is not a string"},
  };
  // Every case must fail at open under the SafeTensors kind with the listed fault. The not-JSON
  // case has no expected message, so its text goes unchecked. display always prefixes the message
  // the same way.
  for (const Case& c : cases) {
    ModelError e = open_error(c.bytes);
    EXPECT_EQ(e.kind(), ModelError::Kind::SafeTensors) << c.what;
    EXPECT_EQ(e.safetensors_fault(), c.fault) << c.what;
    if (!c.message.empty()) {
      EXPECT_EQ(e.message(), c.message) << c.what;
    }
    EXPECT_EQ(e.display(), "SafeTensors error: " + e.message());
  }
}

TEST(TensorArchive, AcceptsMetadataPaddingAndAnEmptyArchive) {
  // The header ends in spaces, which are accepted as padding. __metadata__ is not listed as a
  // tensor, and the unknown extra field inside t is skipped however it nests.
  TensorArchive archive = TensorArchive::from_bytes(
      raw_archive(R"({"__metadata__":{"format":"pt"},"t":{"dtype":"I64","shape":[1],"data_offsets":[0,8],)"
                  R"("extra":{"x":[1,{"y":null}]}}}   )",
                  8));
  EXPECT_EQ(archive.tensor_names(), std::vector<std::string>{"t"});
  // The smallest archive, an empty object with no data, opens with no tensors.
  EXPECT_TRUE(TensorArchive::from_bytes(raw_archive("{}", 0)).tensor_names().empty());
}

TEST(TensorArchive, OpensAFileAndReportsFileErrorsAsIo) {
  TempFolder folder;
  const std::vector<float> values = {0.5f, 0.25f};
  const std::vector<testing::StoredTensor> tensors = {testing::f32_tensor("pooler_output", {1, 2}, values)};
  testing::write_safetensors(folder / "reference.safetensors", tensors);
  TensorArchive archive = TensorArchive::open(folder / "reference.safetensors");
  // The moved-to archive still serves data, so the move carries its full state.
  TensorArchive moved = std::move(archive);
  EXPECT_EQ(moved.tensor_f32("pooler_output"), values);

  struct Case {
    std::filesystem::path path;
    int os_error;
  };
  // A missing file and a directory both fail as Io, each with its errno and with the path in the
  // message.
  for (const Case& c : {Case{folder / "absent.safetensors", ENOENT}, Case{folder.path(), EISDIR}}) {
    try {
      TensorArchive::open(c.path);
      FAIL() << c.path;
    } catch (const ModelError& e) {
      EXPECT_EQ(e.kind(), ModelError::Kind::Io);
      EXPECT_EQ(e.os_error(), c.os_error);
      EXPECT_NE(e.message().find(c.path.string()), std::string::npos) << e.message();
      // The debug form wraps the quoted message in Io(...).
      EXPECT_EQ(e.debug(), "Io(" + ipu_common::debug_quote(e.message()) + ")");
    }
  }
  // An empty file maps to nothing and fails as a malformed archive.
  testing::write_file(folder / "empty.safetensors", {});
  try {
    TensorArchive::open(folder / "empty.safetensors");
    FAIL();
  } catch (const ModelError& e) {
    EXPECT_EQ(e.debug(),
              "SafeTensors(Header(\"file of 0 bytes is too short for the 8-byte header length\"))");
  }
}

}  // namespace
}  // namespace ipu_models
