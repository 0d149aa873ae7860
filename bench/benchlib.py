"""What the benchmark scripts share: the size of the last-level cache, for
sizes that lie beyond it, and commands timed in turns.

The commands of a comparison take turns, A B A B ..., so that a change in the
machine's load falls on all of them alike, and each is summed up by the
median of its runs.
"""
import glob
import os
import random
import statistics
import subprocess
import sys
import time


def last_level_cache_bytes():
    """The cache of the highest level that cpu0 lists in /sys, else what
    sysconf says of the third level, else 32 MiB."""
    best_level, best = 0, 0
    for index in sorted(glob.glob("/sys/devices/system/cpu/cpu0/cache/index*")):
        try:
            level = int(open(os.path.join(index, "level")).read())
            size = open(os.path.join(index, "size")).read().strip()
        except (OSError, ValueError):
            continue
        units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
        count = int(size.rstrip("KMG")) * units.get(size[-1], 1)
        if level > best_level or (level == best_level and count > best):
            best_level, best = level, count
    if best == 0:
        try:
            best = max(0, os.sysconf("SC_LEVEL3_CACHE_SIZE"))
        except (ValueError, OSError):
            best = 0
    return best or 32 << 20


def interleaved_medians(commands, runs, before=None):
    """Median wall time of each named command (a list of arguments), the
    commands taking turns; `before(name)`, when given, runs untimed before
    each run (to remove an output). A command that fails ends the script."""
    times = {name: [] for name in commands}
    for _ in range(runs):
        for name, command in commands.items():
            if before:
                before(name)
            start = time.perf_counter()
            done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            times[name].append(time.perf_counter() - start)
            if done.returncode != 0:
                sys.exit(f"{command[0]} failed: {done.stderr.decode(errors='replace')[-300:]}")
    return {name: statistics.median(values) for name, values in times.items()}


def write_random(path, size, chunk=16 << 20):
    """A file of `size` bytes from the seeded `random` generator, written a
    chunk at a time (one call of randbytes takes at most 256 MiB)."""
    with open(path, "wb") as f:
        for done in range(0, size, chunk):
            f.write(random.randbytes(min(chunk, size - done)))
