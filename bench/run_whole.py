#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Whole-run timings on one folder of photos: our first build, our cached rebuild, and the FFmpeg command line
doing the same job, with wall time, CPU use, peak RSS and, for our runs, the time of each stage. With --table also
a first build with deflicker and stabilisation, and a Markdown table with each video's size and PSNR against the
photos."""

import argparse
import fcntl
import os
import pty
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import termios
import time
from dataclasses import dataclass, field
from pathlib import Path

# These mirror timelapse_app/encoder.cpp: x264 CRF = 36 - 2 * quality, preset "fast", rc-lookahead 20.
QUALITY = 8
X264_CRF = 36 - 2 * QUALITY
X264_PRESET = "fast"
X264_LOOKAHEAD = 20

WIDTH = 1920
FRAMERATE = 24
TARGET_FIRST_BUILD = 0.75
TARGET_CACHED = 0.45
TARGET_WITH_EFFECTS = 0.85
RSS_LIMIT_MB = 500
EFFECTS = ["--deflicker", "--stabilize"]

REPO = Path(__file__).resolve().parent.parent
PROGRESS = re.compile(r"\[[#\-]*\]\s*\d+/\d+\s+(\S+)")
STAGE_OF_WORD = {"reduced": "reduce", "cached": "reduce", "encoding": "encode"}
PHOTO_SUFFIXES = {".jpg", ".jpeg"}


@dataclass
class Run:
    label: str
    wall: float
    cpu: float
    rss_mb: float
    stages: dict = field(default_factory=dict)  # stage -> (first seen, last seen, updates), seconds from start
    video: Path = None


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--photos", type=Path, help="a DCIM folder or the folder holding it (default: generated)")
    parser.add_argument("-n", type=int, default=100, help="photos to generate (default 100)")
    parser.add_argument("--photo-size", default="6000x4000", help="WIDTHxHEIGHT of generated photos")
    parser.add_argument("--smooth", action="store_true",
                        help="generate smooth, low-noise photos (about 5-6 MB at 24 MP) instead of noisy ones")
    parser.add_argument("--timelapse", type=Path, default=REPO / "build-bench" / "timelapse")
    parser.add_argument("--make-photos", type=Path, default=REPO / "build-bench" / "make_photos")
    parser.add_argument("--skip-ffmpeg", action="store_true")
    parser.add_argument("--table", action="store_true",
                        help="add a first build with deflicker and stabilisation, and print a Markdown table with "
                        "each video's size and PSNR against the photos")
    parser.add_argument("--sizes", help="comma-separated N: first builds of the first N photos only (--limit N), "
                        "to compare peak RSS across N")
    return parser.parse_args()


def generated_dcim(make_photos, count, size, smooth):
    suffix = ("" if size == "6000x4000" else f"_{size}") + ("_smooth" if smooth else "")
    folder = REPO / "bench" / "data" / f"photos_{count}{suffix}"
    style = ["--smooth"] if smooth else []
    subprocess.run([str(make_photos), str(folder), str(count), *size.split("x"), *style], check=True)
    return folder / "DCIM"


def dcim_of(folder):
    return folder / "DCIM" if (folder / "DCIM").is_dir() else folder


def natural_key(path):
    return [int(part) if part.isdigit() else part.lower() for part in re.split(r"(\d+)", str(path))]


def photos_in(dcim):
    found = [p for p in dcim.rglob("*") if p.suffix.lower() in PHOTO_SUFFIXES and p.is_file()]
    return sorted(found, key=lambda p: natural_key(p.relative_to(dcim)))


def read_lines(fd, start):
    """Every line drawn on the terminal, "\\r" redraws included, with the seconds since start it arrived at."""
    lines, pending = [], b""
    while True:
        try:
            chunk = os.read(fd, 65536)
        except OSError:  # EIO: the child has closed the terminal
            break
        if not chunk:
            break
        now = time.monotonic() - start
        *done, pending = re.split(rb"[\r\n]", pending + chunk)
        lines += [(now, line.decode(errors="replace")) for line in done if line.strip()]
    return lines


def open_terminal():
    """A pseudo-terminal, so that the program draws its progress as it would for a user, unbuffered."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 120, 0, 0))
    return master, slave


def run_measured(label, argv):
    master, slave = open_terminal()
    with tempfile.TemporaryFile() as errors:
        start = time.monotonic()
        child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=slave, stderr=errors)
        os.close(slave)
        lines = read_lines(master, start)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.monotonic() - start
        os.close(master)
        child.returncode = os.waitstatus_to_exitcode(status)
        if child.returncode != 0:
            errors.seek(0)
            sys.exit(f"{label} failed (exit {child.returncode}): {' '.join(argv)}\n"
                     + errors.read().decode(errors="replace")[-3000:])
    return Run(label, wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024, stage_times(lines))


def stage_times(lines):
    stages = {}
    for at, line in lines:
        match = PROGRESS.search(line)
        if match:
            stage = STAGE_OF_WORD.get(match.group(1), match.group(1))
            first, _, updates = stages.get(stage, (at, at, 0))
            stages[stage] = (first, at, updates + 1)
    return stages


def our_command(timelapse, dcim, work, limit=(), video="timelapse.mp4"):
    return [str(timelapse), str(dcim), "-o", str(work / video), "--width", str(WIDTH),
            "--quality", str(QUALITY), "--codec", "h264", "--cache-dir", str(work / "cache"), *limit]


def our_first_build(timelapse, dcim, work, label="first build", limit=(), video="timelapse.mp4"):
    shutil.rmtree(work / "cache", ignore_errors=True)
    run = run_measured(label, our_command(timelapse, dcim, work, limit, video))
    run.video = work / video
    return run


def ffmpeg_run(dcim, work):
    frames = work / "ffmpeg_frames"
    shutil.rmtree(frames, ignore_errors=True)
    link_frames(dcim, work)
    argv = ["ffmpeg", "-y", "-loglevel", "error", "-framerate", str(FRAMERATE), "-i", str(frames / "%06d.jpg"),
            "-vf", f"scale={WIDTH}:-2:flags=lanczos", "-c:v", "libx264", "-preset", X264_PRESET,
            "-crf", str(X264_CRF), "-rc-lookahead", str(X264_LOOKAHEAD), "-pix_fmt", "yuv420p", str(work / "ffmpeg.mp4")]
    run = run_measured("ffmpeg", argv)
    run.video = work / "ffmpeg.mp4"
    return run


PSNR_LINE = re.compile(r"average:(\S+)")


def psnr_against_photos(video, work):
    """PSNR (dB, all samples of R, G, B) of the video against the photos reduced to its width with Lanczos, both
    as RGB: each video is turned into RGB by the colour matrix it is tagged with."""
    frames = work / "ffmpeg_frames"
    tagged = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=color_space",
                             "-of", "csv=p=0", str(video)], capture_output=True, text=True).stdout.strip()
    matrix = "bt709" if tagged == "bt709" else "bt601"  # untagged video (FFmpeg's own) keeps the JPEG's matrix
    argv = ["ffmpeg", "-nostats", "-i", str(video), "-framerate", str(FRAMERATE), "-i", str(frames / "%06d.jpg"),
            "-lavfi", f"[0:v]scale=in_color_matrix={matrix}:flags=accurate_rnd+full_chroma_int,format=rgb24[v];"
                      f"[1:v]scale={WIDTH}:-2:flags=lanczos+accurate_rnd+full_chroma_int,format=rgb24[r];[v][r]psnr",
            "-f", "null", "-"]
    done = subprocess.run(argv, capture_output=True, text=True)
    found = PSNR_LINE.findall(done.stderr)
    return float(found[-1]) if found else float("nan")


def psnr_between(video, other):
    """PSNR (dB, all samples of Y, U and V) of one video against another of the same frames."""
    argv = ["ffmpeg", "-nostats", "-i", str(video), "-i", str(other), "-lavfi", "[0:v][1:v]psnr", "-f", "null", "-"]
    found = PSNR_LINE.findall(subprocess.run(argv, capture_output=True, text=True).stderr)
    return float(found[-1]) if found else float("nan")


def link_frames(dcim, work):
    frames = work / "ffmpeg_frames"
    if frames.is_dir():
        return
    frames.mkdir()
    for number, photo in enumerate(photos_in(dcim), start=1):
        (frames / f"{number:06d}.jpg").symlink_to(photo.resolve())


def print_table(runs, ffmpeg, dcim, work):
    link_frames(dcim, work)
    print()
    print("| run | wall | CPU | peak RSS | ÷ FFmpeg (wall) | video | PSNR against the photos |")
    print("|---|---|---|---|---|---|---|")
    for run in ([ffmpeg] if ffmpeg else []) + runs:
        ratio = f"{run.wall / ffmpeg.wall:.2f}" if ffmpeg else "–"
        size = run.video.stat().st_size / 1e6 if run.video and run.video.exists() else float("nan")
        psnr = psnr_against_photos(run.video, work) if run.video else float("nan")
        print(f"| {run.label} | {run.wall:.1f} s | {100 * run.cpu / run.wall:.0f}% ({run.cpu:.1f} s) | "
              f"{run.rss_mb:.0f} MB | {ratio} | {size:.2f} MB | {psnr:.2f} dB |")


def print_run(run):
    print(f"{run.label:<14} wall {run.wall:7.1f} s   CPU {100 * run.cpu / run.wall:4.0f}% ({run.cpu:6.1f} s)   "
          f"peak RSS {run.rss_mb:6.0f} MB")
    for stage, (first, last, updates) in run.stages.items():
        print(f"    {stage:<10} {first:7.1f} s -> {last:7.1f} s  ({last - first:6.1f} s, {updates} updates)")


def verdict(name, value, limit, unit="", digits=2):
    mark = "ok" if value <= limit else "MISSED"
    print(f"{name:<22} {value:8.{digits}f}{unit}   target <= {limit:.{digits}f}{unit}   {mark}")


def print_summary(first, cached, ffmpeg, effects=None):
    print()
    if ffmpeg:
        verdict("first build / ffmpeg", first.wall / ffmpeg.wall, TARGET_FIRST_BUILD)
        verdict("cached / ffmpeg", cached.wall / ffmpeg.wall, TARGET_CACHED)
        if effects:
            verdict("with effects / ffmpeg", effects.wall / ffmpeg.wall, TARGET_WITH_EFFECTS)
    verdict("peak RSS", max(run.rss_mb for run in (first, cached, effects) if run), RSS_LIMIT_MB, " MB", 0)


def print_context(dcim):
    photos = photos_in(dcim)
    megabytes = sum(p.stat().st_size for p in photos) / 1e6
    load = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    print(f"{len(photos)} photos ({megabytes:.0f} MB) in {dcim}; {os.cpu_count()} processors, load {load}")


def photo_folder(args, count):
    return dcim_of(args.photos) if args.photos else generated_dcim(args.make_photos, count, args.photo_size, args.smooth)


def compare(args, work):
    dcim = photo_folder(args, args.n)
    print_context(dcim)
    first = our_first_build(args.timelapse, dcim, work)
    print_run(first)
    cached = run_measured("cached rebuild", our_command(args.timelapse, dcim, work, video="rebuild.mp4"))
    cached.video = work / "rebuild.mp4"
    print_run(cached)
    ffmpeg = None if args.skip_ffmpeg else ffmpeg_run(dcim, work)
    if ffmpeg:
        print_run(ffmpeg)
    effects = None
    if args.table:
        effects = our_first_build(args.timelapse, dcim, work, "with effects", EFFECTS, "effects.mp4")
        print_run(effects)
    print_summary(first, cached, ffmpeg, effects)
    if args.table:
        same = first.video.read_bytes() == cached.video.read_bytes()
        between = "" if same else f", PSNR {psnr_between(first.video, cached.video):.2f} dB between them"
        print(f"first build and cached rebuild: {'the same video' if same else 'different videos'}{between}")
        print_table([first, cached] + ([effects] if effects else []), ffmpeg, dcim, work)


def compare_sizes(args, work):
    counts = [int(n) for n in args.sizes.split(",")]
    dcim = photo_folder(args, max(counts))
    print_context(dcim)
    runs = []
    for count in counts:
        runs.append(our_first_build(args.timelapse, dcim, work, f"first, N={count}", ["--limit", str(count)]))
        print_run(runs[-1])
    print()
    growth = runs[-1].rss_mb - runs[0].rss_mb
    print(f"peak RSS change from N={counts[0]} to N={counts[-1]}: {growth:+.0f} MB")
    verdict("peak RSS", max(run.rss_mb for run in runs), RSS_LIMIT_MB, " MB", 0)


def main():
    args = parse_args()
    with tempfile.TemporaryDirectory(prefix="framewright_whole_") as work:
        (compare_sizes if args.sizes else compare)(args, Path(work))


if __name__ == "__main__":
    main()
