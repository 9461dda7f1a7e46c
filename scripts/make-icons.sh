#!/usr/bin/env bash
# Draws the bundle icons into icons/: a blue disc (27, 132, 255) with a narrow white upright bar,
# transparent corners. Each size is drawn at 1024 pixels and scaled down, which gives the disc its
# anti-aliased edge. Needs ImageMagick and Python 3; the results are kept in the repository.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/icons"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

convert -size 1024x1024 xc:none \
  -fill 'rgb(27,132,255)' -draw 'circle 512,512 512,32' \
  -fill white -draw 'roundrectangle 464,224 560,800 24,24' \
  "$work/master.png"

draw() { convert "$work/master.png" -filter Triangle -resize "$1x$1" -depth 8 "PNG32:$2"; }
draw 32 "$out/32x32.png"
draw 128 "$out/128x128.png"
draw 256 "$out/128x128@2x.png"
for size in 16 48 256; do draw "$size" "$work/$size.png"; done
convert "$work/16.png" "$out/32x32.png" "$work/48.png" "$work/256.png" "$out/icon.ico"
draw 512 "$work/512.png"

# Apple icon image: the 'icns' header, then one PNG entry per size (ic07 128, ic08 256, ic09 512).
python3 - "$out/icon.icns" "$out/128x128.png" "$out/128x128@2x.png" "$work/512.png" <<'PY'
import struct, sys
entries = b''
for kind, path in zip((b'ic07', b'ic08', b'ic09'), sys.argv[2:]):
    data = open(path, 'rb').read()
    entries += kind + struct.pack('>I', 8 + len(data)) + data
open(sys.argv[1], 'wb').write(b'icns' + struct.pack('>I', 8 + len(entries)) + entries)
PY
