#!/usr/bin/env bash
# New machine to sound: installs what the build needs, builds the plug-in,
# installs the bundle into ~/.vst3 and renders the built-in phrase through it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/build.sh Quenvara2_VST3 quenvara2-render

bundle=build/Quenvara2_artefacts/Release/VST3/Quenvara2.vst3
mkdir -p "$HOME/.vst3"
rm -rf "$HOME/.vst3/Quenvara2.vst3"
cp -r "$bundle" "$HOME/.vst3/"
echo "installed $HOME/.vst3/Quenvara2.vst3"

mkdir -p out
./build/quenvara2-render --plugin "$HOME/.vst3/Quenvara2.vst3" --out out/quenvara2-phrase.wav "$@"
