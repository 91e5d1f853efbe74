#!/usr/bin/env bash
# Installs, from Debian's packages, everything the build, the tests and the tools need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  protobuf-compiler libprotobuf-dev
  libspdlog-dev libfmt-dev
  libsystemd-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev libgpiod-dev libyaml-cpp-dev
  umockdev libumockdev-dev
  python3 python3-protobuf python3-pytest python3-matplotlib
  python3-aiohttp chromium chromium-driver python3-selenium
  python3-venv python3-setuptools python3-pip
  help2man man-db bash-completion lintian
  systemd init-system-helpers binutils
  gnuplot-nox
  clang libclang-rt-14-dev clang-format clang-tidy
  iproute2 util-linux procps
  stress-ng
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
