#!/usr/bin/python3
"""Whole-process time of `gp4 convert` (CALS in, PBM out) against tiffcp on
the same image as a Group 4 TIFF, GraphicsMagick's and ImageMagick's convert
of the same CALS file.

usage: bench/convert.py GP4 WORKDIR [RUNS]

Two images: a 3400x4400 document page (a rendered text page of the fixture
corpus, centred on a page of that size) and 2560x2000 random noise. Each
command runs RUNS times (default 15); the median wall time is reported.
"""
import gzip
import os
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run(command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def median_time(command, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        run(command)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def make_inputs(work):
    page = os.path.join(work, "page.pbm")
    source = os.path.join(ROOT, "tests/fixtures/gp4/mime-p4-400dpi.pbm.gz")
    with open(os.path.join(work, "mime.pbm"), "wb") as out:
        out.write(gzip.open(source).read())
    run(["convert", os.path.join(work, "mime.pbm"), "-background", "white", "-gravity", "center",
         "-extent", "3400x4400", "-monochrome", page])
    noise = os.path.join(work, "noise.pbm")
    width, height = 2560, 2000
    with open(noise, "wb") as out:
        out.write(b"P4\n%d %d\n" % (width, height) + os.urandom(width // 8 * height))
    images = []
    for name, pbm in (("3400x4400 document page", page), ("2560x2000 random noise", noise)):
        stem = os.path.splitext(pbm)[0]
        run([os.path.join(ROOT, "scripts/pbm2cals"), pbm, stem + ".cal"])
        run(["convert", pbm, "-compress", "Group4", "-define", "tiff:rows-per-strip=65535", stem + ".tif"])
        images.append((name, pbm, stem))
    return images


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    gp4, work = os.path.abspath(sys.argv[1]), sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 15
    for tool in ("tiffcp", "gm", "convert"):
        if not shutil.which(tool):
            sys.exit("bench/convert.py: %s is missing (libtiff-tools, graphicsmagick, imagemagick)" % tool)
    os.makedirs(work, exist_ok=True)
    images = make_inputs(work)
    out = os.path.join(work, "out")
    print("%-26s %10s %10s %10s %10s   %s" % ("image", "gp4", "tiffcp", "gm", "convert",
                                            "gp4/tiffcp  gm/gp4  convert/gp4"))
    for name, pbm, stem in images:
        run([gp4, "convert", "-q", stem + ".cal", out + ".pbm"])
        if open(out + ".pbm", "rb").read() != open(pbm, "rb").read():
            sys.exit("bench/convert.py: gp4's output of %s differs from its source" % name)
        t = {
            "gp4": median_time([gp4, "convert", "-q", stem + ".cal", out + ".pbm"], runs),
            "tiffcp": median_time(["tiffcp", "-c", "none", stem + ".tif", out + ".tif"], runs),
            "gm": median_time(["gm", "convert", stem + ".cal", out + ".pbm"], runs),
            "convert": median_time(["convert", stem + ".cal", out + ".pbm"], runs),
        }
        print("%-26s %9.1fms %9.1fms %9.1fms %9.1fms   %9.2fx %7.1fx %12.1fx" % (
            name, t["gp4"] * 1e3, t["tiffcp"] * 1e3, t["gm"] * 1e3, t["convert"] * 1e3,
            t["gp4"] / t["tiffcp"], t["gm"] / t["gp4"], t["convert"] / t["gp4"]))


main()
