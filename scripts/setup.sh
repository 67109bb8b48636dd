#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the Debian packages the project needs to build, test and benchmark.
# Idempotent: only packages that are missing are installed.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang
  libturbojpeg0-dev libjpeg62-turbo-dev libexif-dev libraw-dev libtiff-dev
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libx264-dev
  libboost-program-options-dev libfftw3-dev libtbb-dev nlohmann-json3-dev
  qt6-base-dev qt6-svg-dev libgl-dev fonts-dejavu-core fonts-symbola
  libgtest-dev libgmock-dev libbenchmark-dev xvfb xauth openbox x11-utils
  desktop-file-utils appstream groff-base dpkg-dev file
)
if [ "${WITH_BENCH_TOOLS:-0}" = 1 ]; then
  packages+=(ffmpeg hyperfine time bc darktable)
fi
# The check a distribution makes of the Debian package: lintian --pedantic build/framewright_*.deb
if [ "${WITH_PACKAGE_TOOLS:-0}" = 1 ]; then
  packages+=(lintian)
fi
if [ "${WITH_SCREENSHOT_TOOLS:-0}" = 1 ]; then
  packages+=(imagemagick)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
