# The memory profile file: one message whose root is MemoryProfile, the tile
# SRAM regions of every tile with their tensors, labels and live ranges.
@0xbc07002ce290279b;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("ipu_package::schema");

struct MemoryProfile {
  version @0 :UInt32;
  memoryBase @1 :UInt32;
  memorySize @2 :UInt32;
  tiles @3 :List(TileMemory);
}

struct TileMemory {
  logicalTile @0 :UInt32;
  physicalTile @1 :UInt32;
  regions @2 :List(MemoryRegion);
}

struct MemoryRegion {
  address @0 :UInt32;
  bytes @1 :UInt32;
  hasTensor @2 :Bool;
  tensor @3 :UInt64;
  liveFrom @4 :UInt64;
  liveUntil @5 :UInt64;
  kind @6 :Text;
  label @7 :Text;
}
