#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the fuzz entries with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) and runs each for a
# short while from the seed photos: a crash, a sanitizer report, a leak, a timeout or running out of memory fails.
# Usage: scripts/fuzz.sh [SECONDS per entry, default 45]. Finds are kept as fuzz-finds/<entry>-crash-* etc.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
seconds="${1:-45}"
dir=build-fuzz
entries=(photo capture raw)
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DTIMELAPSE_FUZZ=ON >/dev/null
cmake --build "$dir" -j "$(nproc)" --target photo_fuzz_seeds "${entries[@]/%/_fuzz}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$dir/photo_fuzz_seeds" --write "$work/seeds"
mkdir -p fuzz-finds
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp"
for entry in "${entries[@]}"; do
  mkdir -p "$work/$entry"
  echo "fuzzing $entry for ${seconds} s"
  "$dir/${entry}_fuzz" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=20 -print_final_stats=1 \
    -artifact_prefix="fuzz-finds/$entry-" "$work/$entry" "$work/seeds"
done
