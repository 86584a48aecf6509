#!/usr/bin/env bash
# One QEMU boot as a test: qemu/boot_test.sh SMP QEMULOG. Boots, then prints the log in readable
# form; passes when the boot ended by itself with every check passing.
set -uo pipefail
smp=${1:?usage: qemu/boot_test.sh SMP QEMULOG}
qemulog=${2:?usage: qemu/boot_test.sh SMP QEMULOG}
root=$(cd "$(dirname "$0")/.." && pwd)
log=${QEMU_LOG_DIR:-$root/build/qemu}/boot_smp$smp.log
mkdir -p "$(dirname "$log")"
"$root/qemu/boot.sh" "$smp" "$log" "${QEMU_TIMEOUT:-120}"
boot=$?
"$qemulog" "$log"
readable=$?
[ $boot -eq 0 ] && [ $readable -eq 0 ]
