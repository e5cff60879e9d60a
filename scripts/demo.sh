#!/usr/bin/env bash
# Sets up, builds the plug-in (Release), installs it into ~/.vst3 and renders a demo phrase
# through the VST3 test host into a WAV file.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
JOBS="${JOBS:-$(nproc)}"

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$JOBS" --target kvelisto_core_VST3 kvelisto_vst3host

bundle="$ROOT/build/kvelisto_core_artefacts/Release/VST3/K-Velisto.vst3"
mkdir -p "$HOME/.vst3"
rm -rf "$HOME/.vst3/K-Velisto.vst3"
cp -r "$bundle" "$HOME/.vst3/"
installed="$HOME/.vst3/K-Velisto.vst3"

out="$ROOT/artifacts/k-velisto-demo.wav"
mkdir -p "$(dirname "$out")"
"$ROOT/build/tools/vst3host/kvelisto_vst3host" demo "$installed" "$out"

echo "Installed plug-in: $installed"
echo "Demo rendering:    $out"
