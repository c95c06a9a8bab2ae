#!/usr/bin/env bash
# Configures and builds into build/ (Release). Extra arguments are build targets.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build --parallel "$(nproc)" ${1:+--target "$@"}
