#!/usr/bin/env bash
# One QEMU boot as a test: qemu/boot_test.sh SMP QEMULOG [CHECK...]. Boots, then prints the log in
# readable form; passes when the boot ended by itself with every check passing and each CHECK
# named on the command line among the passing ones (a group of checks that silently did not run
# fails the boot).
set -uo pipefail
smp=${1:?usage: qemu/boot_test.sh SMP QEMULOG [CHECK...]}
qemulog=${2:?usage: qemu/boot_test.sh SMP QEMULOG [CHECK...]}
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
log=${QEMU_LOG_DIR:-$root/build/qemu}/boot_smp$smp.log
mkdir -p "$(dirname "$log")"
"$root/qemu/boot.sh" "$smp" "$log" "${QEMU_TIMEOUT:-120}"
boot=$?
"$qemulog" "$log"
readable=$?
missing=0
for check in "$@"; do
  if ! grep -qF "{\"kind\":\"check\",\"name\":\"$check\",\"pass\":true," "$log"; then
    echo "qemu: the check $check did not pass in this boot" >&2
    missing=1
  fi
done
[ $boot -eq 0 ] && [ $readable -eq 0 ] && [ $missing -eq 0 ]
