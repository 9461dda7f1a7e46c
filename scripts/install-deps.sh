#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing the helper needs.
# Safe to run again: only what is missing is installed.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git
  # libraries of the helper and the signer
  libboost1.81-dev libboost-json1.81-dev libssl-dev openssl libspdlog-dev libfmt-dev
  libp11-kit-dev libbrotli-dev brotli
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  # tests: GoogleTest, a real PKCS#11 token and its tooling, a display to drive the PIN window
  googletest libgtest-dev libgmock-dev softhsm2 opensc
  xvfb xauth xdotool x11-utils imagemagick metacity
  # tests of the tray, the file-manager reveal and the login item: a private session bus
  dbus dbus-bin dbus-daemon desktop-file-utils
  # the end-to-end run: a real browser trusting the helper's certificate, a session bus with a
  # stand-in tray host, and an outside scanner of the TLS surface
  chromium libnss3-tools python3-websocket python3-gi gir1.2-glib-2.0 testssl.sh
  # fuzzing: clang-19's libFuzzer
  clang-19 libclang-rt-19-dev
)

# Every package already installed: nothing to fetch, and no package list to refresh on each run.
missing=()
for package in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null)" != installed ]; then
    missing+=("$package")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
