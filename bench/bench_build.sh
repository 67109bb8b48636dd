# SPDX-License-Identifier: GPL-3.0-or-later
# Sourced by the whole-run benchmarks: installs the bench tools, builds the given targets into build-bench, and
# makes the scratch folder $work, removed on exit. Needs $root.
WITH_BENCH_TOOLS=1 bash "$root/scripts/setup.sh" >&2
cmake -S "$root" -B "$root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTIMELAPSE_BENCH=ON >/dev/null
cmake --build "$root/build-bench" --target "$@" >&2
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
