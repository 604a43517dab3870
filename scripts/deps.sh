#!/usr/bin/env bash
# Makes sure the Debian packages needed to build and test libquorvel are
# installed. As root it installs what is missing with apt-get; otherwise it
# prints the command to run and fails.
set -euo pipefail

PACKAGES=(
  build-essential
  cmake
  pkg-config
  git
  libgtest-dev
  libgmock-dev
  libsimpleini-dev
  python3
  gnuplot-nox
  iproute2
  nftables
  vde2
  clang
  libclang-rt-14-dev
  libzmq3-dev
  clang-format
  libpagmo-dev
  python3-deap
  python3-numpy
  python3-pip
  python3-setuptools
  python3-venv
  slurm-wlm
  munge
  doxygen
)

is_installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

missing=()
for package in "${PACKAGES[@]}"; do
  is_installed "$package" || missing+=("$package")
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages: ${missing[*]}" >&2
  echo "Install them with:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
