#!/usr/bin/env bash
# Writes the CPUID leaves of a QEMU processor model as a raw dump in the form `cpuid -r -1` prints,
# for a scenario's machine.profile.cpuid_dump:
#   scripts/qemu_cpuid_dump.sh MODEL OUT.txt      (e.g. qemu64, Skylake-Client, EPYC)
# It boots the QEMU test platform on one processor of that model (make efi qemu-platform first)
# and takes the `cpuid` lines of its log.
set -euo pipefail
model=${1:?usage: scripts/qemu_cpuid_dump.sh MODEL OUT.txt}
out=${2:?usage: scripts/qemu_cpuid_dump.sh MODEL OUT.txt}
root=$(cd "$(dirname "$0")/.." && pwd)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
QEMU_CPU=$model "$root/qemu/boot.sh" 1 "$log" 60 2>/dev/null || true
grep -q '"kind":"cpuid"' "$log" || { echo "$0: the boot logged no CPUID leaves" >&2; exit 1; }
{
  echo "CPU:"
  grep '"kind":"cpuid"' "$log" |
    sed -E 's/.*"leaf":"([^"]*)","subleaf":"([^"]*)","eax":"([^"]*)","ebx":"([^"]*)","ecx":"([^"]*)","edx":"([^"]*)".*/\1 \2 \3 \4 \5 \6/' |
    while read -r leaf subleaf eax ebx ecx edx; do
      printf '   0x%08x 0x%02x: eax=0x%08x ebx=0x%08x ecx=0x%08x edx=0x%08x\n' \
        "$leaf" "$subleaf" "$eax" "$ebx" "$ecx" "$edx"
    done
} >"$out"
