#!/usr/bin/env bash
# Turns the icon's SVG source into an .icns file.
#
#   make-icns.sh SOURCE.svg OUTPUT.icns
#
# The repository keeps only the SVG; the .icns is a build product so that the
# picture has one editable source. The same script runs on the developers'
# Linux machines and on the Mac that builds releases, so it uses whichever
# tools are there:
#
#   rasterising  rsvg-convert (Debian librsvg2-bin, Homebrew librsvg),
#                else sips, else Quick Look's qlmanage (macOS only; both need
#                a macOS whose ImageIO reads SVG, hence the preference)
#   packing      iconutil (macOS, writes the same PNG entries Xcode does),
#                else png2icns (Debian icnsutils)
#
# FJT_ICNS_PACKER=iconutil|png2icns forces one packer (for trying both).
set -euo pipefail

die() { printf 'make-icns.sh: %s\n' "$*" >&2; exit 1; }

[[ $# -eq 2 ]] || die "usage: make-icns.sh SOURCE.svg OUTPUT.icns"
src=$1
out=$2
[[ -f $src ]] || die "no such file: $src"

have() { command -v "$1" >/dev/null 2>&1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/fjt-icns.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Draws $src as a SIZE x SIZE PNG at $2.
master=""
rasterise() {
    local size=$1 png=$2
    if have rsvg-convert; then
        rsvg-convert --width "$size" --height "$size" --keep-aspect-ratio \
            --output "$png" "$src"
        return
    fi
    # Without rsvg-convert the SVG is drawn once at full size and scaled down
    # with sips, which both macOS fallbacks below have.
    if [[ -z $master ]]; then
        master="$work/master.png"
        if have sips && sips -s format png "$src" --out "$master" >/dev/null 2>&1 \
                && [[ -s $master ]]; then
            sips -z 1024 1024 "$master" >/dev/null
        elif have qlmanage; then
            qlmanage -t -s 1024 -o "$work" "$src" >/dev/null 2>&1 || true
            [[ -s "$work/$(basename "$src").png" ]] \
                || die "qlmanage could not draw $src"
            mv "$work/$(basename "$src").png" "$master"
        else
            die "nothing here can draw SVG: install librsvg2-bin (Debian) or librsvg (Homebrew)"
        fi
    fi
    sips -z "$size" "$size" "$master" --out "$png" >/dev/null
}

packer=${FJT_ICNS_PACKER:-}
if [[ -z $packer ]]; then
    if have iconutil; then packer=iconutil
    elif have png2icns; then packer=png2icns
    else die "nothing here can write .icns: install icnsutils (Debian); macOS has iconutil"
    fi
fi
have "$packer" || die "$packer is not installed"

tmp_out="$work/out.icns"
case $packer in
    iconutil)
        # iconutil wants the Xcode .iconset layout: each point size at 1x and 2x.
        set_dir="$work/Fjelltavlaren.iconset"
        mkdir "$set_dir"
        for pt in 16 32 128 256 512; do
            rasterise "$pt" "$set_dir/icon_${pt}x${pt}.png"
            rasterise "$((pt * 2))" "$set_dir/icon_${pt}x${pt}@2x.png"
        done
        iconutil --convert icns --output "$tmp_out" "$set_dir"
        ;;
    png2icns)
        # png2icns picks the icon slot from each PNG's size and knows only these.
        pngs=()
        for px in 16 32 48 128 256 512 1024; do
            rasterise "$px" "$work/icon_$px.png"
            pngs+=("$work/icon_$px.png")
        done
        png2icns "$tmp_out" "${pngs[@]}" >/dev/null
        ;;
    *)
        die "unknown FJT_ICNS_PACKER '$packer' (iconutil or png2icns)"
        ;;
esac

[[ -s $tmp_out ]] || die "$packer wrote no icon"
mkdir -p "$(dirname "$out")"
# Replace the old icon in one step so a build that stops half-way never leaves
# a truncated file that looks up to date.
mv -f "$tmp_out" "$out.partial"
mv -f "$out.partial" "$out"
