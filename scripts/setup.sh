#!/usr/bin/env bash
# Installs what the two builds and the tests need, from Debian's packages. As root it installs what is
# missing; as another user it names the packages to install and fails.
set -euo pipefail

need=()
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_file() { [ -e "$1" ]; }

have_cmd cmake || need+=(cmake)
have_cmd ninja || need+=(ninja-build)
have_cmd make || need+=(make)
have_cmd clang++ || need+=(clang)
have_cmd lld-link || need+=(lld)
have_cmd ld.lld || need+=(lld)
have_cmd llvm-objcopy || need+=(llvm)
have_cmd nasm || need+=(nasm)
have_cmd clang-format || need+=(clang-format)
have_file /usr/include/nlohmann/json.hpp || need+=(nlohmann-json3-dev)
have_file /usr/include/unicorn/unicorn.h || need+=(libunicorn-dev)
have_file /usr/include/gtest/gtest.h || need+=(libgtest-dev)
have_file /usr/include/gmock/gmock.h || need+=(libgmock-dev)
# clang's sanitizer and libFuzzer runtimes: the asan and tsan builds of make test, and make fuzz.
have_file "$(clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a 2>/dev/null || true)" ||
  need+=(libclang-rt-dev)
# QEMU system emulation for the boots of the image on the test platform. It is installed without
# its recommended packages, which would bring a UEFI firmware build: the platform is our own.
have_cmd qemu-system-x86_64 || qemu_needed=1

[ ${#need[@]} -eq 0 ] && [ -z "${qemu_needed:-}" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  [ ${#need[@]} -eq 0 ] || echo "missing packages; install them with: sudo apt-get install ${need[*]}" >&2
  [ -z "${qemu_needed:-}" ] ||
    echo "missing QEMU; install it with: sudo apt-get install --no-install-recommends qemu-system-x86" >&2
  exit 1
fi
echo "installing: ${need[*]} ${qemu_needed:+qemu-system-x86}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
[ ${#need[@]} -eq 0 ] || apt-get install -y -qq "${need[@]}" >/dev/null
[ -z "${qemu_needed:-}" ] || apt-get install -y -qq --no-install-recommends qemu-system-x86 >/dev/null
