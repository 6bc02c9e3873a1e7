# The application package file: one message whose root is Application.
# Field order fixes each field's place in its struct; the packaged layout is
# checked by the schema layout test, so fields are only ever appended.
@0x92d360c2cfdf95f8;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("ipu_package::schema");

enum Compression {
  plain @0;
  zstd @1;
}

struct Application {
  formatVersion @0 :UInt32;
  memoryBase @1 :UInt32;
  memorySize @2 :UInt32;
  compiler @3 :Text;
  architecture @4 :Text;
  blobs @5 :List(Blob);
  tiles @6 :List(TileImage);
  inputs @7 :List(Binding);
  outputs @8 :List(Binding);
  weights @9 :List(Binding);
  hostExchange @10 :HostExchange;
  entryPoints @11 :List(EntryPoint);
  buildDigest @12 :Data;
  configWrites @13 :List(ConfigWrite);
}

struct Blob {
  rawSize @0 :UInt64;
  compression @1 :Compression;
  digest @2 :Data;
  payload @3 :Data;
}

struct TileImage {
  physicalTile @0 :UInt32;
  firstLoaderWord @1 :UInt32;
  secondLoaderWord @2 :UInt32;
  thirdLoaderWord @3 :UInt32;
  segments @4 :List(Segment);
}

struct Segment {
  address @0 :UInt32;
  memorySize @1 :UInt32;
  blobIndex @2 :UInt32;
  fileSize @3 :UInt32;
  blobOffset @4 :UInt64;
  flags @5 :UInt32;
}

struct Binding {
  name @0 :Text;
  elementType @1 :Text;
  shape @2 :List(UInt32);
  slices @3 :List(HostSlice);
}

struct HostSlice {
  physicalTile @0 :UInt32;
  tileAddress @1 :UInt32;
  hostOffset @2 :UInt64;
  length @3 :UInt64;
}

struct HostExchange {
  finalMark @0 :UInt32;
  commandPage @1 :UInt32;
  commandOffset @2 :UInt64;
  pages @3 :List(HostPage);
  attachedPageIds @4 :List(UInt32);
  calls @5 :List(HostCall);
}

struct HostPage {
  pageId @0 :UInt32;
  size @1 :UInt64;
}

struct HostCall {
  commandWord @0 :UInt32;
  phases @1 :UInt32;
  invocations @2 :UInt32 = 1;
  name @3 :Text;
  inputTransfers @4 :List(HostTransfer);
  outputTransfers @5 :List(HostTransfer);
  inputBatchEnds @6 :List(UInt32);
  outputBatchEnds @7 :List(UInt32);
}

struct HostTransfer {
  pageId @0 :UInt32;
  length @1 :UInt64;
  hostOffset @2 :UInt64;
  pageOffset @3 :UInt64;
}

struct EntryPoint {
  entryWord @0 :UInt32;
  externalSyncs @1 :UInt32;
  name @2 :Text;
}

struct ConfigWrite {
  address @0 :UInt32;
  value @1 :UInt32;
}
