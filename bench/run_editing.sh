#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Editing-grade builds against the FFmpeg command line with the same encoder and settings, side by side in one
# farm-bench run each (A = ours, B = FFmpeg, taken in turn): ProRes 422 HQ and 10-bit H.265 at WIDTH (default 3840)
# on N generated photos (default 300 of 6000 x 4000, 24 MP). Ours builds without the cache (the 10-bit path reads
# the photos); FFmpeg decodes the JPEGs, scales with Lanczos and converts to the same samples.
# Usage: bench/run_editing.sh [N] [WIDTH] [PHOTO_WIDTH PHOTO_HEIGHT] [RUNS]   (needs WITH_BENCH_TOOLS=1 set-up)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
count="${1:-300}"
width="${2:-3840}"
photo_width="${3:-6000}"
photo_height="${4:-4000}"
runs="${5:-3}"
source "$root/bench/bench_build.sh" timelapse make_photos
"$root/build-bench/make_photos" "$work" "$count" "$photo_width" "$photo_height" >&2
photos="$work/DCIM/100MEDIA/*.JPG"
scale="scale=${width}:-2:flags=lanczos+accurate_rnd+full_chroma_int:out_color_matrix=bt709:out_range=tv"
tags="-color_primaries bt709 -color_trc bt709 -colorspace bt709 -color_range tv"

echo "ProRes 422 HQ, ${count} photos of ${photo_width}x${photo_height} at ${width} wide"
farm-bench -n "$runs" --warmup 0 --timeout 3600 \
    --vs "sh -c 'ffmpeg -loglevel error -y -framerate 24 -pattern_type glob -i \"$photos\" -vf $scale \
          -c:v prores_ks -profile:v hq -vendor apl0 -pix_fmt yuv422p10le $tags $work/theirs.mov'" \
    -- "$root/build-bench/timelapse" "$work/DCIM" -o "$work/ours.mov" --width "$width" --no-cache --codec prores_hq

echo "10-bit H.265 (Main 10, CRF 24, preset fast), same photos"
farm-bench -n "$runs" --warmup 0 --timeout 3600 \
    --vs "sh -c 'ffmpeg -loglevel error -y -framerate 24 -pattern_type glob -i \"$photos\" -vf $scale \
          -c:v libx265 -preset fast -crf 24 -profile:v main10 -tag:v hvc1 -x265-params log-level=error \
          -pix_fmt yuv420p10le $tags $work/theirs.mp4'" \
    -- "$root/build-bench/timelapse" "$work/DCIM" -o "$work/ours.mp4" --width "$width" --no-cache --codec h265 \
       --bit-depth 10
