#!/usr/bin/python3
"""Writing compound documents: `cfbtool create` against `gsf createole`.

Packs the same inputs with both tools and reports the time each takes: one
stream of N bytes, N twice the size of the last-level cache, one of 4N, and
2000 small streams (100 to 4000 bytes) in one storage; for the cost per byte,
4N against N (linear cost: 4x the bytes in at most 4.4x the time). For the
cost per entry (every name is checked against its siblings'), 32000 one-byte
streams in one storage against 8000 (goal: at most 4.4x the time). The two
tools' runs take turns; each figure is the median of RUNS runs.

Usage: /usr/bin/python3 bench/cfb_write.py CFBTOOL WORKDIR [RUNS]
"""
import os
import random
import shutil
import subprocess
import sys

from benchlib import interleaved_medians, last_level_cache_bytes, write_random


def make_inputs(work, n):
    random.seed(7)
    inputs = {}
    for name, size in (("bigN", n), ("big4N", 4 * n)):
        folder = os.path.join(work, name)
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "data")
        if not os.path.exists(path) or os.path.getsize(path) != size:
            write_random(path, size)
        inputs[name] = [path]
    small = os.path.join(work, "small2000", "many")
    if not os.path.isdir(small):
        os.makedirs(small)
        for i in range(2000):
            with open(os.path.join(small, f"s{i:04d}"), "wb") as f:
                f.write(random.randbytes(random.randint(100, 4000)))
    inputs["small2000"] = [small]
    for name, count in (("names8000", 8000), ("names32000", 32000)):
        folder = os.path.join(work, name, "many")
        if not os.path.isdir(folder) or len(os.listdir(folder)) != count:
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(folder)
            for i in range(count):
                with open(os.path.join(folder, f"n{i:06d}"), "wb") as f:
                    f.write(b"x")
        inputs[name] = [folder]
    return inputs


def main():
    cfbtool, work = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    os.makedirs(work, exist_ok=True)
    n = 2 * last_level_cache_bytes()
    inputs = make_inputs(work, n)
    ours_out = os.path.join(work, "out.cfb")
    gsf_out = os.path.join(work, "out.ole")

    def remove_output(name):
        out = ours_out if name == "ours" else gsf_out
        if os.path.exists(out):
            os.remove(out)

    results = {}
    print(f"N = {n >> 20} MiB (2 x the last-level cache); medians of {runs} runs, the two tools in turns")
    print(f"{'input':<12} {'cfbtool s':>10} {'gsf s':>10} {'ratio':>7}")
    for name in ("bigN", "big4N", "small2000", "names8000", "names32000"):
        t = interleaved_medians({"ours": [cfbtool, "create", ours_out] + inputs[name],
                                 "gsf": ["gsf", "createole", gsf_out] + inputs[name]}, runs, remove_output)
        ours, gsf = t["ours"], t["gsf"]
        listing = subprocess.run([cfbtool, "list", ours_out], check=True, capture_output=True, text=True).stdout
        results[name] = ours
        print(f"{name:<12} {ours:>10.3f} {gsf:>10.3f} {ours / gsf:>7.2f}   ({len(listing.splitlines())} entries)")
    print(f"linear cost: {4 * n >> 20} MiB takes {results['big4N'] / results['bigN']:.2f}x the time of "
          f"{n >> 20} MiB (goal <= 4.4)")
    print(f"linear cost: 32000 names take {results['names32000'] / results['names8000']:.2f}x the time of 8000 "
          "(goal <= 4.4)")
    for out in (ours_out, gsf_out):
        if os.path.exists(out):
            os.remove(out)


if __name__ == "__main__":
    main()
