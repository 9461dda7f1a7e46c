#!/usr/bin/env bash
# Installs the Debian 12 packages the project needs; only what is missing is installed.
#   scripts/install-deps.sh      building, running and testing everything (the test command, CI)
#   scripts/install-deps.sh run  building and running the helper and the signer (the run command)
# Root installs with apt-get; anyone else through sudo, and without sudo the script names the
# packages and stops.
set -euo pipefail

run_packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config
  # libraries of the helper and the signer
  libboost1.81-dev libboost-json1.81-dev libssl-dev libspdlog-dev libfmt-dev
  libp11-kit-dev libbrotli-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  # "Loglar" asks the file manager over the session bus through dbus-send
  dbus-bin
)
test_packages=(
  # command-line tools of a maintainer and of the tests
  git openssl brotli
  # tests: GoogleTest, a real PKCS#11 token and its tooling, a display to drive the PIN window
  googletest libgtest-dev libgmock-dev softhsm2 opensc
  xvfb xauth xdotool x11-utils imagemagick metacity
  # tests of the tray, the file-manager reveal and the login item: a private session bus
  dbus dbus-daemon desktop-file-utils
  # the end-to-end run: a real browser trusting the helper's certificate, a session bus with a
  # stand-in tray host, and an outside scanner of the TLS surface
  chromium libnss3-tools python3-websocket python3-gi gir1.2-glib-2.0 testssl.sh
  # fuzzing: clang-19's libFuzzer
  clang-19 libclang-rt-19-dev
)

case "${1:-}" in
  "") packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  run) packages=("${run_packages[@]}") ;;
  *) echo "usage: $0 [run]" >&2; exit 2 ;;
esac

# Every package already installed: nothing to fetch, no password to ask for, and no package list
# to refresh on each run.
missing=()
for package in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null)" != installed ]; then
    missing+=("$package")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  # sudo asks for the password on the terminal; its own refusal says less than the line below.
  if ! command -v sudo >/dev/null || ! sudo -p "password for %p to install ${missing[*]}: " -v 2>/dev/null; then
    echo "these packages are missing and sudo cannot install them here; as root: apt-get install ${missing[*]}" >&2
    exit 1
  fi
  echo "installing the missing packages through sudo: ${missing[*]}" >&2
  as_root=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update
"${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
