#!/usr/bin/env bash
# Installs what building and running needs, builds the helper and the signer (build-run/), and
# starts the helper as the calling user in this desktop session. It stays in the tray until "Çıkış"
# is chosen from its menu.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-run"

# Before the packages and the build, which take minutes on a fresh clone.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "zorvat-qes-helper needs a graphical desktop session: neither DISPLAY nor WAYLAND_DISPLAY is set" >&2
  exit 1
fi

bash "$root/scripts/install-deps.sh" run
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORVAT_WERROR=ON -DZORVAT_TESTS=OFF
cmake --build "$build" --target zorvat-qes-helper inkord
exec "$build/src/zorvat-qes-helper"
