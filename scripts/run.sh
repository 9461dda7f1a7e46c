#!/usr/bin/env bash
# Installs what is needed, builds the helper and the signer, and starts the helper in this desktop
# session. It stays in the tray until "Çıkış" is chosen from its menu.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" --target zorvat-qes-helper inkord

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "zorvat-qes-helper needs a graphical desktop session: neither DISPLAY nor WAYLAND_DISPLAY is set" >&2
  exit 1
fi
exec "$build/src/zorvat-qes-helper"
