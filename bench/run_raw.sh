#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Whole runs on a RAW-only card of generated DNGs (default 100 of 6000 x 4000, with a quarter-size embedded
# preview), 1920 wide at quality 8, side by side in one run: our first build, our cached rebuild, and what a
# user does without us: a RAW developer's command line (darktable-cli) exporting every frame to a 1920-wide JPEG,
# then the FFmpeg command line encoding those with our encoder settings (libx264 CRF 20, preset fast,
# look-ahead 20). Prints wall time, CPU time and peak RSS of each, and the ratios.
# Usage: bench/run_raw.sh [N] [WIDTH HEIGHT]    (builds build-bench first; needs WITH_BENCH_TOOLS=1 set-up)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
count="${1:-100}"
width="${2:-6000}"
height="${3:-4000}"
source "$root/bench/bench_build.sh" timelapse make_dngs
echo "generating $count DNGs of ${width}x${height}..." >&2
"$root/build-bench/make_dngs" "$work/card" "$count" "$width" "$height"

# "label wall cpu rss" for one command; its output goes to the log.
timed() {
    local label="$1"; shift
    /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >>"$work/log" 2>&1
    read -r wall user sys rss <"$work/time"
    printf '%s %s %s %s\n' "$label" "$wall" "$(echo "$user + $sys" | bc)" "$((rss / 1024))"
}

darktable_then_ffmpeg() {
    mkdir -p "$work/exported"
    darktable-cli "$work/card/DCIM/100MEDIA" "$work/exported/\$(FILE_NAME)" --out-ext jpg --width 1920 --height 0 --hq false \
        --core --configdir "$work/darktable" --conf plugins/imageio/format/jpeg/quality=92
    ffmpeg -loglevel error -y -framerate 24 -pattern_type glob -i "$work/exported/*.jpg" -c:v libx264 -crf 20 \
        -preset fast -x264-params rc-lookahead=20 -pix_fmt yuv420p "$work/theirs.mp4"
}
export -f darktable_then_ffmpeg
export work

sync
{
    timed first "$root/build-bench/timelapse" "$work/card/DCIM" -o "$work/ours.mp4" --width 1920
    timed cached "$root/build-bench/timelapse" "$work/card/DCIM" -o "$work/ours.mp4" --width 1920
    timed darktable+ffmpeg bash -c darktable_then_ffmpeg
} | tee "$work/rows"

awk 'NR == FNR && $1 == "darktable+ffmpeg" { base = $2 } NR != FNR {
         printf "| %s | %.1f s | %.1f s | %d MB | %.2f |\n", $1, $2, $3, $4, $2 / base }' \
    "$work/rows" "$work/rows" | sed '1i | run | wall | CPU | peak RSS | ÷ darktable+FFmpeg |\n|---|---|---|---|---|'
