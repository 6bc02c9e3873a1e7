// Fuzzes the config.json reader: any text either parses as a configuration
// or fails with ModelError.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ipu_models/model_error.hpp"
#include "ipu_models/siglip_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    ipu_models::SiglipVisionConfig config = ipu_models::SiglipConfigFile::parse(text).vision_config;
    (void)config.patch_grid();
    (void)config.sequence_length();
  } catch (const ipu_models::ModelError&) {
  }
  return 0;
}
