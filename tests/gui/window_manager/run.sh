#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs the frame check (the program given) on each screen the window must fit, in an X server with a window manager
# that frames the window: 1024 x 700, a 1920 x 1080 laptop at 150 % less its taskbar (1280 x 670 logical), 1366 x 768.
# Exits 77 (skipped) when the X server or the window manager is not installed.
set -uo pipefail
check="$1"
for tool in Xvfb xvfb-run openbox xprop; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
status=0
for screen in "1024x700 1" "1920x1006 1.5" "1366x768 1"; do
    read -r size scale <<<"$screen"
    echo "== ${size} at ${scale}x"
    QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR="$scale" xvfb-run -a -s "-screen 0 ${size}x24" bash -c '
        openbox & wm=$!
        for _ in $(seq 100); do
            xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
            sleep 0.1
        done
        "$0"; result=$?
        kill $wm
        exit $result' "$check" || status=1
done
exit $status
