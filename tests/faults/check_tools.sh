#!/usr/bin/env bash
# Write and allocation sweeps over the tools: no failed run leaves an output,
# a partial file or a changed existing output behind.
#   check_tools.sh BIN_DIR FAULTY_FILTER FIXTURES
# 1. gp4 convert (a named file, a memory block, gp4's stream procedure) with
#    the test filter failing its N-th allocation, for every N until a run no
#    longer reaches N: each run exits 0 with the image, or 1
#    with nothing new in the folder and the old output as it was.
# 2. cfbtool create and gp4 convert (PBM, PNG, TIFF, PDF) on a file system
#    that is full: a small
#    tmpfs mounted in a mount namespace of its own, filled up and then given
#    back 0, 1, 2 ... pages (4 KiB), until the tool succeeds. Needs root for
#    the mount; skipped (exit 77) without it.
set -euo pipefail
bin=$1 faulty=$2 fixtures=$3
image=$fixtures/gp4/drawing-1803x1201.im.cal
small=$fixtures/gp4/blocks-77x33.im.cal
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The folder holds exactly the listed names.
only() {
  local dir=$1; shift
  local have want
  have=$(cd "$dir" && ls -A | sort | tr '\n' ' ')
  want=$(printf '%s\n' "$@" | sort | tr '\n' ' ')
  [[ $have == "$want" ]] || fail "$dir holds '$have', not '$want'"
}

# ---- 1. Allocations of the filter under gp4 convert ------------------------
out=$work/alloc
mkdir "$out"
printf 'an existing output\n' >"$out/old.png"
# The file as a named file, in a movable block of the filter's, and through
# gp4's stream procedure.
for source in file memory proc; do
  n=1
  while :; do
    for target in new.png old.png; do
      rm -f "$out/new.png" "$out/report"
      status=0
      GP4_FILTER=$faulty IBGP4_FAULT=alloc:$n IBGP4_FAULT_REPORT=$out/report \
        "$bin/gp4" convert -q --source "$source" "$small" "$out/$target" </dev/null >"$work/log" 2>&1 || status=$?
      report=$(cat "$out/report")
      rm -f "$out/report"
      if [[ $report == *fired=0* ]]; then
        [[ $status -eq 0 ]] || fail "gp4 convert --source $source exits $status without a fault: $(cat "$work/log")"
        [[ $target == old.png ]] && printf 'an existing output\n' >"$out/old.png"
        continue
      fi
      [[ $status -eq 1 ]] || fail "gp4 convert --source $source, allocation $n failing: exit $status ($(cat "$work/log"))"
      only "$out" old.png
      [[ $(cat "$out/old.png") == 'an existing output' ]] || fail "allocation $n failing changed an existing output"
    done
    [[ $report == *fired=0* ]] && break
    n=$((n + 1))
    [[ $n -le 1000 ]] || fail "gp4 convert makes more than 1000 allocations"
  done
  echo "gp4 convert --source $source: $n runs, every allocation failed once"
done

# ---- 1b. Reads of the filter's file failing under gp4 convert -------------
# Every run that meets a failed read exits 1, leaves no output, and says the
# file could not be read (never that it is cut short or not a CALS file).
out=$work/io
mkdir "$out"
n=1
while :; do
  rm -f "$out/new.pbm" "$out/report"
  status=0
  GP4_FILTER=$faulty IBGP4_FAULT=io:$n IBGP4_FAULT_REPORT=$out/report \
    "$bin/gp4" convert -q "$image" "$out/new.pbm" </dev/null >"$work/log" 2>&1 || status=$?
  report=$(cat "$out/report")
  rm -f "$out/report"
  if [[ $report == *fired=0* ]]; then
    [[ $status -eq 0 ]] || fail "gp4 convert exits $status without a fault: $(cat "$work/log")"
    break
  fi
  [[ $status -eq 1 ]] || fail "gp4 convert, file operation $n failing: exit $status ($(cat "$work/log"))"
  [[ -z $(ls -A "$out") ]] || fail "file operation $n failing left $(ls -A "$out")"
  grep -Eq "(could not be read|cannot read the image data after [0-9]+ of 1201 lines: Input/output error)" "$work/log" ||
    fail "gp4 convert, file operation $n failing, does not say the file could not be read: $(cat "$work/log")"
  n=$((n + 1))
  [[ $n -le 1000 ]] || fail "gp4 convert makes more than 1000 file operations"
done
echo "gp4 convert: $n runs, every file operation of the filter failed in turn"

# ---- 2. A full file system ---------------------------------------------------
if [[ $(id -u) -ne 0 ]] || ! unshare -m true 2>/dev/null; then
  echo "skipped: mounting a full file system needs root"
  exit 77
fi
cfbinput=$work/tree
mkdir -p "$cfbinput/Folder"
head -c 20000 "$image" >"$cfbinput/Big"
head -c 300 "$image" >"$cfbinput/Small"
head -c 5000 "$image" >"$cfbinput/Folder/Inner"

# Runs in its own mount namespace: the tmpfs goes away with it. (Written to a
# file, not read from standard input, which the tools could take.)
cat >"$work/full-sweep" <<'SWEEP'
set -euo pipefail
bin=$1 image=$2 cfbinput=$3 full=$4
fail() { echo "FAIL: $*" >&2; exit 1; }
mkdir -p "$full"
mount -t tmpfs -o size=4m tmpfs "$full"

# Fills the file system, then frees `pages` pages of 4 KiB.
fill() {
  rm -f "$full/filler"
  dd if=/dev/zero of="$full/filler" bs=4096 2>/dev/null || true
  local size
  size=$(stat -c %s "$full/filler")
  truncate -s $((size - $1 * 4096)) "$full/filler"
}

# sweep NAME OUTPUT COMMAND...: the command writes OUTPUT into the full file
# system, first as a new file, then over an existing one.
sweep() {
  local name=$1 output=$2; shift 2
  local existing old=$full/../existing
  printf 'an existing output\n' >"$old"
  rm -rf "${full:?}"/*
  for existing in no yes; do
    local pages=0
    while :; do
      rm -f "$full/$output"
      [[ $existing == yes ]] && cp "$old" "$full/$output"
      fill "$pages"
      local status=0
      "$@" </dev/null >"$full/../log" 2>&1 || status=$?
      if [[ $status -eq 0 ]]; then
        [[ -s $full/$output ]] && ! cmp -s "$old" "$full/$output" || fail "$name: exit 0 without an output"
        break
      fi
      [[ $status -eq 1 ]] || fail "$name with $pages pages free: exit $status ($(cat "$full/../log"))"
      local left
      left=$(cd "$full" && ls -A | sed '/^filler$/d' | tr '\n' ' ')
      if [[ $existing == yes ]]; then
        [[ $left == "$output " ]] && cmp -s "$old" "$full/$output" ||
          fail "$name with $pages pages free changed the existing output or left '$left'"
      else
        [[ -z $left ]] || fail "$name with $pages pages free left '$left'"
      fi
      pages=$((pages + 1))
      [[ $pages -le 1000 ]] || fail "$name never succeeds"
    done
    echo "$name (existing output: $existing): succeeds with $pages pages free"
  done
}

sweep "cfbtool create" doc.cfb "$bin/cfbtool" create "$full/doc.cfb" "$cfbinput/Big" "$cfbinput/Small" "$cfbinput/Folder"
sweep "gp4 convert to PBM" out.pbm "$bin/gp4" convert -q "$image" "$full/out.pbm"
sweep "gp4 convert to PNG" out.png "$bin/gp4" convert -q "$image" "$full/out.png"
sweep "gp4 convert to TIFF" out.tif "$bin/gp4" convert -q "$image" "$full/out.tif"
sweep "gp4 convert to PDF" out.pdf "$bin/gp4" convert -q "$image" "$full/out.pdf"
SWEEP
unshare -m bash "$work/full-sweep" "$bin" "$image" "$cfbinput" "$work/full" </dev/null
