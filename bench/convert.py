#!/usr/bin/python3
"""Whole-process time of `gp4 convert` to PBM, PNG, Group 4 TIFF and PDF
against the peers on the same CALS files: GraphicsMagick's `gm convert` to
the same formats, `tiffcp -c none` on the same image as a Group 4 TIFF (the
PBM figure's yardstick) and ImageMagick's `convert` to PBM; then the peak
memory of one conversion of a 30000 x 30000 drawing in each format, alone
and four at a time (-j 4), and of a 30000 x 30000 page of noise, whose
Group 4 data (about 226 MiB) is larger than anything else in memory.

usage: bench/convert.py GP4 MAKE_CALS WORKDIR [RUNS]

Images: a 3400x4400 document page (a rendered text page of the fixture
corpus centred on a page of that size), 2560x2000 random noise, and the
document pages and the line drawing of the fixture corpus. Every command
runs RUNS times (default 15), the commands of one image taking turns, so
that the machine's load falls on all of them alike; the median wall time is
reported. MAKE_CALS is bench_make_cals, which tiles the document page and
the noise to 30000 x 30000 for the memory runs.
"""
import gzip
import os
import shutil
import subprocess
import sys

from benchlib import interleaved_medians

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIXTURES = os.path.join(ROOT, "tests/fixtures/gp4")
CORPUS = ["bzip2-p5-200dpi", "tasn1-p3-300dpi", "valgrind-p9-250dpi", "mime-p4-400dpi", "drawing-1803x1201"]
# ImageMagick's own binary: a `convert` earlier on PATH may be a wrapper.
IMAGEMAGICK = "/usr/bin/convert-im6.q16" if os.path.exists("/usr/bin/convert-im6.q16") else "convert"
FORMATS = [("pbm", ".pbm"), ("png", ".png"), ("tiff", ".tif"), ("pdf", ".pdf")]


def run(command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def peak_kib(command):
    """Peak resident memory of a command, from GNU time."""
    result = subprocess.run(["/usr/bin/time", "-f", "%M"] + command, check=True, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    return int(result.stderr.strip().splitlines()[-1])


def make_inputs(work):
    page = os.path.join(work, "page.pbm")
    with open(os.path.join(work, "mime.pbm"), "wb") as out:
        out.write(gzip.open(os.path.join(FIXTURES, "mime-p4-400dpi.pbm.gz")).read())
    run([IMAGEMAGICK, os.path.join(work, "mime.pbm"), "-background", "white", "-gravity", "center",
         "-extent", "3400x4400", "-monochrome", page])
    noise = os.path.join(work, "noise.pbm")
    width, height = 2560, 2000
    with open(noise, "wb") as out:
        out.write(b"P4\n%d %d\n" % (width, height) + os.urandom(width // 8 * height))
    images = []
    for name, pbm in (("3400x4400 document page", page), ("2560x2000 random noise", noise)):
        stem = os.path.splitext(pbm)[0]
        run([os.path.join(ROOT, "scripts/pbm2cals"), pbm, stem + ".cal"])
        run([IMAGEMAGICK, pbm, "-compress", "Group4", "-define", "tiff:rows-per-strip=65535", stem + ".tif"])
        images.append((name, stem + ".cal", stem + ".tif", pbm))
    for name in CORPUS:
        pbm = os.path.join(work, name + ".pbm")
        with open(pbm, "wb") as out:
            out.write(gzip.open(os.path.join(FIXTURES, name + ".pbm.gz")).read())
        images.append((name, os.path.join(FIXTURES, name + ".im.cal"), None, pbm))
    return images, page, noise


def check_pixels(gp4, cal, pbm, out):
    """gp4's PBM must be the source image before anything is timed."""
    run([gp4, "convert", "-q", cal, out + ".pbm"])
    if open(out + ".pbm", "rb").read() != open(pbm, "rb").read():
        sys.exit("bench/convert.py: gp4's output of %s differs from its source" % cal)


def time_image(gp4, cal, tif, out, runs):
    commands = {}
    for fmt, ext in FORMATS:
        commands["gp4 " + fmt] = [gp4, "convert", "-q", cal, out + ext]
        gm = ["gm", "convert", cal]
        if fmt in ("tiff", "pdf"):
            gm += ["-compress", "Group4"]
        commands["gm " + fmt] = gm + [out + "-gm" + ext]
    if tif:
        commands["tiffcp"] = ["tiffcp", "-c", "none", tif, out + "-tiffcp.tif"]
        commands["convert pbm"] = [IMAGEMAGICK, cal, out + "-im.pbm"]
    return interleaved_medians(commands, runs)


def report_times(images, gp4, work, runs):
    out = os.path.join(work, "out")
    print("Median wall time of %d runs (ms); ratios: gm / gp4 to the same format, PNG / PBM of gp4" % runs)
    print("%-26s %8s %8s %8s %8s | %8s %8s %8s %8s | %6s %6s %6s %6s | %7s | %8s %8s" % (
        "image", "pbm", "png", "tiff", "pdf", "gm pbm", "gm png", "gm tiff", "gm pdf",
        "x pbm", "x png", "x tiff", "x pdf", "png/pbm", "tiffcp", "IM pbm"))
    for name, cal, tif, pbm in images:
        check_pixels(gp4, cal, pbm, out)
        t = time_image(gp4, cal, tif, out, runs)
        ms = lambda key: "%8.1f" % (t[key] * 1e3) if key in t else "%8s" % "-"
        ratio = lambda fmt: "%5.1fx" % (t["gm " + fmt] / t["gp4 " + fmt])
        print("%-26s %s %s %s %s | %s %s %s %s | %s %s %s %s | %6.2fx | %s %s" % (
            name, ms("gp4 pbm"), ms("gp4 png"), ms("gp4 tiff"), ms("gp4 pdf"),
            ms("gm pbm"), ms("gm png"), ms("gm tiff"), ms("gm pdf"),
            ratio("pbm"), ratio("png"), ratio("tiff"), ratio("pdf"),
            t["gp4 png"] / t["gp4 pbm"], ms("tiffcp"), ms("convert pbm")))
        sizes = "  sizes: CALS %d B" % os.path.getsize(cal)
        for fmt, ext in FORMATS[1:]:
            sizes += ", %s %d B" % (fmt, os.path.getsize(out + ext))
        print(sizes + " (PDF / CALS %.3f)" % (os.path.getsize(out + ".pdf") / os.path.getsize(cal)))


def report_noise_memory(gp4, make_cals, noise, work):
    big = os.path.join(work, "bignoise.cal")
    run([make_cals, noise, "30000", "30000", big])
    coded = os.path.getsize(big) - 2048
    print("\nPeak memory (max RSS) of a 30000x30000 page of noise (the noise tiled; %.1f MiB coded):" % (coded / 2**20))
    for fmt, ext in FORMATS:
        out = os.path.join(work, "bignoise" + ext)
        one = peak_kib([gp4, "convert", "-q", big, out])
        os.remove(out)
        goal = "16 MiB" if fmt != "pdf" else "16 MiB + coded page = %.1f MiB" % (16 + coded / 2**20)
        print("  %-5s one: %6.1f MiB   (goal: below %s)" % (fmt, one / 1024, goal))
    os.remove(big)


def report_memory(gp4, make_cals, page, work):
    big = os.path.join(work, "big.cal")
    run([make_cals, page, "30000", "30000", big])
    coded = os.path.getsize(big)
    print("\nPeak memory (max RSS) of a 30000x30000 drawing (the page tiled; CALS %.1f MiB):" % (coded / 2**20))
    outdir = os.path.join(work, "many")
    os.makedirs(outdir, exist_ok=True)
    copies = []
    for i in range(4):
        copy = os.path.join(work, "big%d.cal" % i)
        shutil.copyfile(big, copy)
        copies.append(copy)
    for fmt, ext in FORMATS:
        one = peak_kib([gp4, "convert", "-q", big, os.path.join(work, "big" + ext)])
        four = peak_kib([gp4, "convert", "-q", "-j", "4", "--format", fmt, "-o", outdir] + copies)
        goal = "16 MiB" if fmt != "pdf" else "16 MiB + coded page = %.1f MiB" % (16 + coded / 2**20)
        print("  %-5s one: %6.1f MiB   -j 4: %6.1f MiB   (goal: one below %s, -j 4 below 4 x that)" % (
            fmt, one / 1024, four / 1024, goal))


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    gp4, make_cals, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3]
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 15
    for tool in ("tiffcp", "gm", IMAGEMAGICK, "/usr/bin/time"):
        if not shutil.which(tool):
            sys.exit("bench/convert.py: %s is missing (libtiff-tools, graphicsmagick, imagemagick, time)" % tool)
    os.makedirs(work, exist_ok=True)
    images, page, noise = make_inputs(work)
    report_times(images, gp4, work, runs)
    report_memory(gp4, make_cals, page, work)
    report_noise_memory(gp4, make_cals, noise, work)


main()
