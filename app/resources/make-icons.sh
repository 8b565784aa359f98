#!/usr/bin/env bash
# Draws Tarnwick's icons and logo with ImageMagick; the PNGs are committed, so run this only
# after changing a picture: app/resources/make-icons.sh
set -euo pipefail
cd "$(dirname "$0")"

BLUE='#0066CC'
DARK='#003D7A'

# Program icon: a white envelope on a blue tile, crossed out by a red stop badge.
envelope_icon() { # size output
  local s=$1 out=$2
  convert -size 256x256 xc:none \
    -fill "$BLUE" -stroke "$DARK" -strokewidth 8 -draw 'roundrectangle 8,8 248,248 40,40' \
    -fill white -stroke "$DARK" -strokewidth 8 -draw 'rectangle 40,72 216,184' \
    -fill none -draw 'polyline 40,72 128,140 216,72' \
    -fill '#D62020' -stroke white -strokewidth 10 -draw 'circle 190,190 190,246' \
    -stroke white -strokewidth 18 -draw 'line 166,190 214,190' \
    -resize "${s}x${s}" "$out"
}
envelope_icon 32 tarnwick.png
envelope_icon 22 tray.png
# The desktop's icon theme sizes; dist/icons/tarnwick.svg is the same picture, scalable.
for s in 16 22 24 32 48 64 128 256; do
  envelope_icon "$s" "../../dist/icons/tarnwick-$s.png"
done

# Product logo: the name in bold blue with a thin underline.
convert -size 150x32 xc:none -font DejaVu-Sans-Bold -pointsize 22 -fill "$BLUE" \
  -gravity west -annotate +2-2 'Tarnwick' \
  -stroke "$BLUE" -strokewidth 2 -draw 'line 4,29 120,29' logo.png

# Category pictures, 16 x 16, in category order:
# 0 possible virus, 1 spam, 2 useful, 3 not yet classified,
# 4 blocked subject, 5 blocked sender, 6 blocked recipient, 7 learned spam.
category() { # index colour glyph
  convert -size 64x64 xc:none \
    -fill "$2" -stroke '#333333' -strokewidth 3 -draw 'roundrectangle 2,2 61,61 12,12' \
    -font DejaVu-Sans-Bold -pointsize 44 -fill white -stroke none -gravity center \
    -annotate +0+2 "$3" -resize 16x16 "category$1.png"
}
category 0 '#D62020' '!'
category 1 '#F08A00' 'S'
category 2 '#2E9E3E' '✓'
category 3 '#9A9A9A' '?'
category 4 '#8A3FB8' 'T'
category 5 '#1F6FD1' 'F'
category 6 '#138C8C' 'R'
category 7 '#B8860B' 'L'
