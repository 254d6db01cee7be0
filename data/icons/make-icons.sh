#!/bin/sh
# Renders the checked-in PNG icons from the SVG sources (needs ImageMagick).
set -eu
cd "$(dirname "$0")"
for size in 16 32 48 64 128 256; do
  convert -background none -density 384 brackenfold.svg -resize ${size}x${size} -depth 8 -strip "brackenfold-${size}.png"
done
convert -background none -density 384 brackenfold-tray.svg -resize 32x32 -depth 8 -strip brackenfold-tray-32.png
