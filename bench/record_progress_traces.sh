#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Records the progress traces the time-left tests replay (tests/data/progress_traces): real builds and drafts of
# two generated cards. The model's proportions are fitted to those under fitted/; those under held_out/ test it.
# Usage: bench/record_progress_traces.sh BUILD_DIR [WORK_DIR]   (BUILD_DIR configured with -DTIMELAPSE_BENCH=ON)
set -e
build=$1
work=${2:-/tmp/progress_traces}
out=$(dirname "$0")/../tests/data/progress_traces
trace="$build/gui_progress_trace"
mkdir -p "$out/fitted" "$out/held_out" "$work"
"$build/make_photos" "$work/a" 60 4000 3000
"$build/make_photos" "$work/b" 150 2400 1600 --smooth
"$build/make_photos" "$work/c" 80 6000 4000 --smooth
rm -rf "$work/cache_a" "$work/cache_b" "$work/cache_c" "$work/cache_c1280"

"$trace" "$work/a/DCIM" "$out/fitted/build_12mp_1920.json" --cache "$work/cache_a"
"$trace" "$work/a/DCIM" "$out/held_out/build_12mp_1920_cached_deflicker.json" --cache "$work/cache_a" --deflicker
"$trace" "$work/a/DCIM" "$out/held_out/build_12mp_1920_uncached_stabilize.json" --no-cache --stabilize
"$trace" "$work/b/DCIM" "$out/fitted/build_4mp_1280_deflicker_stabilize.json" --width 1280 --cache "$work/cache_b" \
    --deflicker --stabilize
"$trace" "$work/b/DCIM" "$out/held_out/build_4mp_1280_cached.json" --width 1280 --cache "$work/cache_b"
"$trace" "$work/b/DCIM" "$out/held_out/build_4mp_1280_cached_crossfade.json" --width 1280 --cache "$work/cache_b" \
    --crossfade
"$trace" "$work/b/DCIM" "$out/fitted/draft_4mp.json" --draft
"$trace" "$work/b/DCIM" "$out/held_out/draft_4mp_shown_deflicker_stabilize.json" --draft --thumbs-made \
    --deflicker --stabilize
"$trace" "$work/a/DCIM" "$out/held_out/draft_12mp_deflicker.json" --draft --deflicker
"$trace" "$work/c/DCIM" "$out/held_out/build_24mp_1920_deflicker_stabilize.json" --cache "$work/cache_c" \
    --deflicker --stabilize
"$trace" "$work/c/DCIM" "$out/held_out/build_24mp_1280.json" --width 1280 --cache "$work/cache_c1280"
"$trace" "$work/c/DCIM" "$out/held_out/build_24mp_1920_uncached_deflicker_stabilize.json" --no-cache \
    --deflicker --stabilize
