#!/usr/bin/env bash
# Boots the driver image on the QEMU test platform: qemu/boot.sh SMP LOG [TIMEOUT_SECONDS].
# The platform writes its log to the first serial port (LOG) and ends QEMU through isa-debug-exit:
# status 33 means every check passed, 35 that one failed. A boot that does not end by itself
# within the time-out is stopped and fails.
# The machine can be changed through the environment: QEMU_CPU (a QEMU processor model, QEMU's
# default when empty), QEMU_MEMORY (the RAM size as -m takes it, 512 by default) and QEMU_SOCKETS
# (the number of sockets the processors are spread over, one by default), and QEMU_APPEND, words for
# the platform's command line that choose what the boot checks (switch_bsp: docs/qemu.md).
set -uo pipefail

smp=${1:?usage: qemu/boot.sh SMP LOG [TIMEOUT_SECONDS]}
log=${2:?usage: qemu/boot.sh SMP LOG [TIMEOUT_SECONDS]}
limit=${3:-120}
root=$(cd "$(dirname "$0")/.." && pwd)
platform=${QEMU_PLATFORM:-$root/build/qemu/platform.bin}
image=${QEMU_DRIVER_IMAGE:-$root/build/efi/cpu_driver.efi}
memory=${QEMU_MEMORY:-512}
topology=$smp${QEMU_SOCKETS:+,sockets=$QEMU_SOCKETS}
cpu=()
[ -z "${QEMU_CPU:-}" ] || cpu=(-cpu "$QEMU_CPU")
append=()
[ -z "${QEMU_APPEND:-}" ] || append=(-append "$QEMU_APPEND")

rm -f "$log"
start=$(date +%s%N)
timeout --kill-after=5 "$limit" qemu-system-x86_64 -accel tcg -machine q35 "${cpu[@]}" \
  -smp "$topology" -m "$memory" -display none -no-reboot -monitor none -nodefaults \
  -kernel "$platform" "${append[@]}" -initrd "$image" \
  -serial "file:$log" -device isa-debug-exit,iobase=0xf4,iosize=4 </dev/null
status=$?
end=$(date +%s%N)
elapsed_ms=$(((end - start) / 1000000))
printf 'qemu: %s processors, %s of RAM, %d.%03d s, exit status %d\n' "$topology" "$memory" \
  $((elapsed_ms / 1000)) $((elapsed_ms % 1000)) "$status" >&2
case $status in
33) exit 0 ;;
124 | 137) echo "qemu: the boot did not finish within $limit s" >&2 ;;
35) ;;
*) echo "qemu: QEMU ended with status $status" >&2 ;;
esac
exit 1
