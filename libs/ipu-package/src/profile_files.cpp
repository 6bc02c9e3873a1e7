// The cycle profile and memory profile file writers: each a plain copy of its
// report into one Cap'n Proto message, with no validation and no events.
#include <capnp/message.h>

#include "ipu_package/memory_profile.hpp"
#include "ipu_package/profile_report.hpp"
#include "message_file.hpp"
#include "schema/memory_profile.capnp.h"
#include "schema/profile.capnp.h"

namespace ipu_package {
namespace {

// Copies one profile step field by field. The kind is passed through static_cast, so each report
// kind must share its number with the matching ProfileStepKind. The metadata list is sized once
// with initMetadata and then filled entry by entry in the same order.
void write_step(schema::ProfileStep::Builder out, const ProfileStep& step) {
  out.setSlot(step.slot);
  out.setPhase(step.phase);
  out.setThirdIndex(step.third_index);
  out.setKind(static_cast<schema::ProfileStepKind>(step.kind));
  out.setName(step.name);
  out.setDetail(step.detail);
  auto metadata = out.initMetadata(step.metadata.size());
  for (unsigned i = 0; i < step.metadata.size(); ++i) {
    metadata[i].setKey(step.metadata[i].key);
    metadata[i].setValue(step.metadata[i].value);
  }
}

// The optional tensor is split into two fields: hasTensor says whether it is present and tensor
// holds its value, or 0 when absent. A reader must therefore check hasTensor before taking a
// tensor of 0 as real.
void write_region(schema::MemoryRegion::Builder out, const memory_profile::MemoryRegion& region) {
  out.setAddress(region.address);
  out.setBytes(region.bytes);
  out.setHasTensor(region.tensor.has_value());
  out.setTensor(region.tensor.value_or(0));
  out.setLiveFrom(region.live_from);
  out.setLiveUntil(region.live_until);
  out.setKind(region.kind);
  out.setLabel(region.label);
}

}  // namespace

// The whole message is built inside detail::with_capnp_errors and only written to path after that
// call returns. Each tile's sample list is sized from its vector before the loop fills it, and
// each sample holds its start, end and a nested step filled by write_step.
void ProfileReport::write(const std::filesystem::path& path) const {
  capnp::MallocMessageBuilder message;
  detail::with_capnp_errors([&] {
    auto root = message.initRoot<schema::Profile>();
    root.setVersion(kFormatVersion);
    root.setClock(clock);
    auto tile_list = root.initTiles(tiles.size());
    for (unsigned t = 0; t < tiles.size(); ++t) {
      const TileProfile& tile = tiles[t];
      tile_list[t].setTile(tile.tile);
      auto samples = tile_list[t].initSamples(tile.samples.size());
      for (unsigned s = 0; s < tile.samples.size(); ++s) {
        samples[s].setStart(tile.samples[s].start);
        samples[s].setEnd(tile.samples[s].end);
        write_step(samples[s].initStep(), tile.samples[s].step);
      }
    }
  });
  detail::write_message_file(path, message);
}

namespace memory_profile {

// Takes the same path as ProfileReport::write: the version and the memory base and size go at the
// root, then each tile gets its logical and physical numbers and its regions, each one filled by
// write_region.
void MemoryProfile::write(const std::filesystem::path& path) const {
  capnp::MallocMessageBuilder message;
  detail::with_capnp_errors([&] {
    auto root = message.initRoot<schema::MemoryProfile>();
    root.setVersion(kFormatVersion);
    root.setMemoryBase(memory_base);
    root.setMemorySize(memory_size);
    auto tile_list = root.initTiles(tiles.size());
    for (unsigned t = 0; t < tiles.size(); ++t) {
      const TileMemory& tile = tiles[t];
      tile_list[t].setLogicalTile(tile.logical_tile);
      tile_list[t].setPhysicalTile(tile.physical_tile);
      auto regions = tile_list[t].initRegions(tile.regions.size());
      for (unsigned r = 0; r < tile.regions.size(); ++r) write_region(regions[r], tile.regions[r]);
    }
  });
  detail::write_message_file(path, message);
}

}  // namespace memory_profile
}  // namespace ipu_package
