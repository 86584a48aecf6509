#!/usr/bin/env bash
# The platform given a module that is not a PE32+ image (the platform's own flat binary) refuses it
# with a message on the serial port and ends the run as failed: qemu/bad_image_test.sh.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
log=${QEMU_LOG_DIR:-$root/build/qemu}/bad_image.log
mkdir -p "$(dirname "$log")"
platform=${QEMU_PLATFORM:-$root/build/qemu/platform.bin}
if QEMU_DRIVER_IMAGE=$platform "$root/qemu/boot.sh" 1 "$log" "${QEMU_TIMEOUT:-60}"; then
  echo "the platform accepted a module that is not a PE32+ image" >&2
  cat "$log"
  exit 1
fi
expected='{"kind":"load","loaded":false,"error":"not a PE image: no DOS header"}'
if ! grep -qxF "$expected" "$log"; then
  echo "no refusal line in the log; expected: $expected" >&2
  cat "$log"
  exit 1
fi
