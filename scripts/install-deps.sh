#!/usr/bin/env bash
# Installs the Debian packages that building the plug-in needs; with --test,
# also those its tests need (virtual X display, circuit simulator).
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config juce-modules-source nlohmann-json3-dev)
if [ "${1:-}" = "--test" ]; then
    packages+=(libgtest-dev libbenchmark-dev xvfb xauth ngspice)
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
