#!/usr/bin/python3
"""Reads every stream of two compound documents, one holding a stream twice
the size of the last-level cache and one holding 2000 small streams, with
cfbtool, with libgsf's `gsf cat` and with python3-olefile, one process per
document and reader, the three taking turns, and reports the median
whole-process times and cfbtool's ratio to gsf (goal: at most 1.0).

Usage: storage.py CFBTOOL WORKDIR RUNS
"""
import os
import random
import shutil
import subprocess
import sys

from benchlib import interleaved_medians, last_level_cache_bytes, write_random

OLEFILE_READER = """
import sys, olefile
sys.setrecursionlimit(100000)  # libgsf links many siblings into one deep chain
ole = olefile.OleFileIO(sys.argv[1])
total = 0
for path in sys.argv[2:]:
    total += len(ole.openstream(path).read())
print(total)
"""


def make_documents(work, big_bytes):
    random.seed(7)
    docs = {}
    big = os.path.join(work, "big")
    os.makedirs(os.path.join(big, "b"), exist_ok=True)
    write_random(os.path.join(big, "b", "data"), big_bytes)
    many = os.path.join(work, "many")
    os.makedirs(os.path.join(many, "m"), exist_ok=True)
    for i in range(2000):
        with open(os.path.join(many, "m", f"s{i:04d}"), "wb") as f:
            f.write(random.randbytes(100 + i % 1900))
    for name, tree, top in (("big", big, "b"), ("many", many, "m")):
        doc = os.path.join(work, name + ".ole")
        if os.path.exists(doc):
            os.remove(doc)
        subprocess.run(["gsf", "createole", doc, os.path.join(tree, top)], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        paths = sorted(top + "/" + n for n in os.listdir(os.path.join(tree, top)))
        docs[name] = (doc, paths)
    return docs


def main():
    cfbtool, work, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
    os.makedirs(work, exist_ok=True)
    cache = last_level_cache_bytes()
    docs = make_documents(work, 2 * cache)
    reader = os.path.join(work, "olefile_read.py")
    with open(reader, "w") as f:
        f.write(OLEFILE_READER)
    # Every reader must deliver the same bytes.
    for name, (doc, paths) in docs.items():
        ours = subprocess.run([cfbtool, "cat", doc] + paths, check=True, capture_output=True).stdout
        theirs = subprocess.run(["gsf", "cat", doc] + paths, check=True, capture_output=True).stdout
        if ours != theirs:
            sys.exit(f"{name}: cfbtool and gsf read different bytes")
    print(f"big: one stream of {2 * cache >> 20} MiB (2 x the last-level cache); many: 2000 streams; "
          f"medians of {runs} runs in turns")
    print(f"{'document':<10} {'cfbtool':>10} {'gsf cat':>10} {'olefile':>10} {'cfbtool/gsf':>12}")
    for name, (doc, paths) in docs.items():
        t = interleaved_medians({"ours": [cfbtool, "cat", doc] + paths, "gsf": ["gsf", "cat", doc] + paths,
                                 "ole": ["/usr/bin/python3", reader, doc] + paths}, runs)
        ours, gsf, ole = t["ours"], t["gsf"], t["ole"]
        print(f"{name:<10} {ours * 1000:>8.1f}ms {gsf * 1000:>8.1f}ms {ole * 1000:>8.1f}ms {ours / gsf:>12.2f}")
    shutil.rmtree(os.path.join(work, "big"), ignore_errors=True)
    shutil.rmtree(os.path.join(work, "many"), ignore_errors=True)


if __name__ == "__main__":
    main()
