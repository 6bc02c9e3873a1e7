#!/usr/bin/env bash
# The full road of the `marwen` executable on the small generated model
# (three layers, the whole tower) with the stand-in SDK:
#   - IPU_SIGLIP_PLAN_ONLY: the run plans the graph and returns (status 0)
#     after the memory-pressure event;
#   - IPU_SIGLIP_BUILD_ONLY (static templates on, the default): the run
#     compiles, binds, packages and writes the package (status 0).
#
#   small_model_roads.sh <marwen> <siglip-test-model> <sdk folder> <work folder>
set -uo pipefail
marwen=$1 tool=$2 sdk=$3 work=$4
mkdir -p "$work/tmp"
# Made again when the tool is newer than what it made (it decides every value).
if [ ! -f "$work/model/model.safetensors" ] || [ ! "$work/reference.safetensors" -nt "$tool" ]; then
  "$tool" "$work/model" --reference "$work/reference.safetensors" >/dev/null || exit 1
fi

run() {
  env -u IPU_SIGLIP_PLAN_ONLY -u IPU_SIGLIP_BUILD_ONLY -u IPU_SIGLIP_MAP_ONLY -u IPU_PROFILE_OUTPUT \
    -u IPU_MEMORY_PROFILE_OUTPUT -u IPU_SIGLIP_LOAD_PACKAGE -u IPU_SIGLIP_PACKAGE_OUTPUT -u IPU_SIGLIP_ENABLE_TEMPLATES \
    IPU_SIGLIP_MODEL="$work/model" IPU_SIGLIP_REFERENCE="$work/reference.safetensors" \
    IPU_SIGLIP_LAYER_COUNT=3 IPU_SIGLIP_FULL_MODEL=1 POPLAR_SDK_ENABLED="$sdk" \
    IPU_KERNEL_CACHE="$work/kernel-cache" TMPDIR="$work/tmp" "$@" "$marwen"
}

failed=0
check() {  # check <what> <condition...>
  local what=$1
  shift
  if ! "$@"; then
    echo "FAILED: $what"
    failed=1
  fi
}

run env IPU_SIGLIP_PLAN_ONLY=1 >"$work/plan-only.log" 2>&1
status=$?
cat "$work/plan-only.log"
check "plan-only ends with status 0 (was $status)" test "$status" -eq 0
check "plan-only logs the memory pressure" grep -q "measured complete graph logical memory pressure" \
  "$work/plan-only.log"
check "plan-only compiles nothing after the assembly" \
  test "$(grep -c "measured representative per-tile static runtime pressure" "$work/plan-only.log")" -le 1

run env IPU_SIGLIP_BUILD_ONLY=1 IPU_SIGLIP_PACKAGE_OUTPUT="$work/small.pkg" \
  >"$work/build-only.out" 2>"$work/build-only.err"
status=$?
cat "$work/build-only.err"
check "build-only ends with status 0 (was $status)" test "$status" -eq 0
check "build-only writes the package" test -s "$work/small.pkg"
exit "$failed"
