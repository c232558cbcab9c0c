#!/bin/bash -eu
# ClusterFuzzLite's build step: $CC, $CXX, $CFLAGS, $CXXFLAGS, $LIB_FUZZING_ENGINE and $OUT come from
# the service; fuzz/build.sh builds every target with them (and the driver images without them).
# lld-link may be installed under a versioned name only; the firmware toolchain calls lld-link.
if ! command -v lld-link >/dev/null; then
  for candidate in /usr/bin/lld-link-* /usr/lib/llvm-*/bin/lld-link; do
    if [ -x "$candidate" ]; then
      ln -sf "$candidate" /usr/local/bin/lld-link
      break
    fi
  done
fi
FUZZ_BUILD_DIR="$WORK/build-fuzz" bash "$SRC/workstation-firmware/fuzz/build.sh"
