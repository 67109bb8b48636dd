#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Screenshots of the window in both scenes under Xvfb, on a generated card with stabilisation (anchor regions),
# deflicker and blending switched on. Saves the README's pictures: docs/window-night.png and docs/window-day.png
# at 1280 x 860, and docs/window-1366.png on a 1366 x 768 laptop screen. With AUDIT_DIR set, also both looks on
# the screens the window must fit, framed by a window manager (openbox): 1024 x 700, 1366 x 768, and a 1920 x 1080
# laptop at 150 % less its taskbar (1280 x 670 logical, 1920 x 1006 pixels); each on the first launch (no size
# remembered) and after a relaunch.
# Usage: [AUDIT_DIR=DIR] scripts/screenshot.sh [seconds to wait for the window, default 8]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
wait_s="${1:-8}"
program="$root/build/timelapse"
WITH_SCREENSHOT_TOOLS=1 bash "$root/scripts/setup.sh" >&2
command -v xvfb-run >/dev/null || { echo "xvfb-run is missing: run scripts/setup.sh" >&2; exit 1; }
[[ -x "$program" ]] || cmake --build "$root/build" --target timelapse >&2

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
card="$work/card/DCIM/100MEDIA"
mkdir -p "$card"

# A scene that drifts and flickers: crops of one landscape at shifting offsets and changing exposure.
convert -size 1500x1000 -seed 7 plasma:skyblue-forestgreen -blur 0x2 \
    \( -size 1500x1000 gradient:white-gray30 \) -compose multiply -composite \
    -fill '#8a6d4a' -draw 'rectangle 980,420 1180,900' -fill '#f5e6b0' -draw 'rectangle 1020,480 1060,540' \
    -fill '#5a4633' -draw 'polygon 960,420 1080,330 1200,420' "$work/scene.png"
for i in $(seq 0 23); do
    dx=$(( 60 + (i * 7) % 13 - 6 ))
    dy=$(( 60 + (i * 5) % 11 - 5 ))
    light=$(( 90 + (i * 37) % 21 ))
    convert "$work/scene.png" -crop "1280x853+${dx}+${dy}" +repage -modulate "$light" -quality 90 \
        "$card/IMG_$(printf %04d $((1000 + i))).JPG"
done

# The window's remembered place and size: the screen less room for a title bar, in the layout of QWidget::saveGeometry (version 3).
geometry() {
    local width="$1" height="$2"
    python3 -c '
import struct, sys
w, h = int(sys.argv[1]), int(sys.argv[2]) - 40
rect = struct.pack(">4i", 0, 0, w - 1, h - 1)
data = struct.pack(">IHH", 0x1D9D0CB, 3, 0) + rect + rect + struct.pack(">iBBi", 0, 0, 0, w) + rect
print("@ByteArray(" + "".join("\\x%02x" % b for b in data) + ")")' "$width" "$height"
}

write_settings() {
    rm -rf "$work/config"
    mkdir -p "$work/config/tarnwick"
    cat >"$work/config/tarnwick/Framewright.conf" <<INI
[General]
dcim=$work/card/DCIM
output=$work/card/timelapse.mp4
fps=24
deflicker=true
stabilize=true
stabilize_mode=anchor
stabilize_anchors="0.7500,0.4200,0.1600,0.2000;0.0500,0.0600,0.2000,0.1500"
blend=true
blend_mode=crossfade
blend_frames=2
skip_dark=true
dark_threshold=30
theme=$1
INI
    [[ -n "$2" ]] && echo "geometry=$(geometry "$2" "$3")" >>"$work/config/tarnwick/Framewright.conf"
    return 0
}

# shoot THEME WIDTH HEIGHT OUT [SCALE [FIRST]]: WIDTH x HEIGHT are logical pixels, the screen has SCALE times as
# many; with FIRST set no size is remembered (a first launch). With `framed` set openbox frames the window.
framed=""
shoot() {
    local theme="$1" width="$2" height="$3" out="$4" scale="${5:-1}" first="${6:-}"
    if [[ -n "$first" ]]; then write_settings "$theme" "" ""; else write_settings "$theme" "$width" "$height"; fi
    local screen
    screen="$(python3 -c "import sys; s = float(sys.argv[3]); print(f'{round(int(sys.argv[1]) * s)}x{round(int(sys.argv[2]) * s)}')" "$width" "$height" "$scale")"
    QT_SCALE_FACTOR="$scale" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" \
        xvfb-run -a -s "-screen 0 ${screen}x24" bash -c "
            wm=''; [[ -n '$framed' ]] && { openbox & wm=\$!; sleep 1; }
            '$program' & pid=\$!
            sleep $wait_s
            import -window root '$out'
            kill \$pid; wait \$pid 2>/dev/null || true
            [[ -z \$wm ]] || kill \$wm"
    echo "wrote $out"
}

shoot dark 1280 860 "$root/docs/window-night.png"
shoot light 1280 860 "$root/docs/window-day.png"
shoot dark 1366 768 "$root/docs/window-1366.png"

if [[ -n "${AUDIT_DIR:-}" ]]; then
    mkdir -p "$AUDIT_DIR"
    framed=1
    for theme in dark light; do
        shoot "$theme" 1024 700 "$AUDIT_DIR/$theme-1024x700.png"
        shoot "$theme" 1366 768 "$AUDIT_DIR/$theme-1366x768.png"
        shoot "$theme" 1280 670 "$AUDIT_DIR/$theme-1280x670-150.png" 1.5
        shoot "$theme" 1280 670 "$AUDIT_DIR/$theme-1280x670-150-first.png" 1.5 first
    done
fi
