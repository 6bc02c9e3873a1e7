# The cycle profile file: one message whose root is Profile. Samples are in
# cycles; the clock rate is stored beside them.
@0xc7c2543e7d8ddee9;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("ipu_package::schema");

enum ProfileStepKind {
  exchange @0;
  compute @1;
  sync @2;
  idle @3;
}

struct Profile {
  version @0 :UInt32;
  clock @1 :UInt64;
  tiles @2 :List(TileProfile);
}

struct TileProfile {
  tile @0 :UInt32;
  samples @1 :List(CycleSample);
}

struct CycleSample {
  start @0 :UInt32;
  end @1 :UInt32;
  step @2 :ProfileStep;
}

struct ProfileStep {
  slot @0 :UInt32;
  phase @1 :UInt32;
  thirdIndex @2 :UInt32;
  kind @3 :ProfileStepKind;
  name @4 :Text;
  detail @5 :Text;
  metadata @6 :List(MetadataEntry);
}

struct MetadataEntry {
  key @0 :Text;
  value @1 :Text;
}
