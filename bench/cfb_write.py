#!/usr/bin/python3
"""Writing compound documents: `cfbtool create` against `gsf createole`.

Packs the same inputs with both tools and reports the time each takes:
one stream of 64 MiB, 2000 small streams (100 to 4000 bytes) in one
storage, and, for the cost per byte, one stream of 16 MiB against the 64 MiB
one (linear cost: 4x the bytes in at most 4.4x the time). For the cost per
entry (every name is checked against its siblings'), 32000 one-byte streams
in one storage against 8000 (goal: at most 4.4x the time). Each figure is
the best of RUNS runs.

Usage: /usr/bin/python3 bench/cfb_write.py CFBTOOL WORKDIR [RUNS]
"""
import os
import random
import shutil
import subprocess
import sys
import time


def make_inputs(work):
    random.seed(7)
    inputs = {}
    for name, size in (("big64", 64 << 20), ("big16", 16 << 20)):
        folder = os.path.join(work, name)
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "data")
        if not os.path.exists(path) or os.path.getsize(path) != size:
            with open(path, "wb") as f:
                f.write(random.randbytes(size))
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


def best(command, runs, out):
    times = []
    for _ in range(runs):
        if os.path.exists(out):
            os.remove(out)
        start = time.perf_counter()
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    cfbtool, work = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    os.makedirs(work, exist_ok=True)
    inputs = make_inputs(work)
    ours_out = os.path.join(work, "out.cfb")
    gsf_out = os.path.join(work, "out.ole")
    results = {}
    print(f"{'input':<12} {'cfbtool s':>10} {'gsf s':>10} {'ratio':>7}")
    for name in ("big16", "big64", "small2000", "names8000", "names32000"):
        ours = best([cfbtool, "create", ours_out] + inputs[name], runs, ours_out)
        listing = subprocess.run([cfbtool, "list", ours_out], check=True, capture_output=True, text=True).stdout
        gsf = best(["gsf", "createole", gsf_out] + inputs[name], runs, gsf_out)
        results[name] = ours
        print(f"{name:<12} {ours:>10.3f} {gsf:>10.3f} {ours / gsf:>7.2f}   ({len(listing.splitlines())} entries)")
    print(f"linear cost: 64 MiB takes {results['big64'] / results['big16']:.2f}x the time of 16 MiB (goal <= 4.4)")
    print(f"linear cost: 32000 names take {results['names32000'] / results['names8000']:.2f}x the time of 8000 "
          "(goal <= 4.4)")
    for out in (ours_out, gsf_out):
        if os.path.exists(out):
            os.remove(out)


if __name__ == "__main__":
    main()
