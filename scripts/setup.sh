#!/usr/bin/env bash
# Installs the Debian packages Kelvorn needs to build, run and test. As root
# it runs apt-get; otherwise it prints the apt-get line to run.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libsqlite3-dev libtomlplusplus-dev libcli11-dev nlohmann-json3-dev libhivex-dev
  ntfs-3g fuse3 libwin-hivex-perl attr
  man-db groff-base
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-dev
)

source "$(dirname "$0")/lib.sh"
install_packages setup "${packages[@]}"
