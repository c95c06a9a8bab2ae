#!/usr/bin/env bash
# Redraws every picture in resources/ (and a contact sheet in /tmp/quenvara2-art).
set -euo pipefail
cd "$(dirname "$0")/../.."
missing=()
for p in python3-numpy python3-pil fonts-clear-sans; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
exec /usr/bin/python3 tools/artgen/artgen.py "$@"
