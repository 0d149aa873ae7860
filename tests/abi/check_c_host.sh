#!/usr/bin/env bash
# Installs the build into a scratch prefix, compiles a C99 host against the
# installed headers only, and runs it: it loads ibgp4.flt with dlopen and,
# given a GP4 file, queries its size through the entry table.
set -euo pipefail
build=$1 cc=$2 sanitize=$3 source=$4 list=$5 fixture=${6:-}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
lib=$(find "$prefix" -name ibgp4.flt | head -n1)
[[ -n "$lib" ]] || { echo "ibgp4.flt was not installed"; exit 1; }

# Every exported name must be declared by the installed headers.
{
  echo '#include <ibgp4/ibgp4.h>'
  echo 'void ibgp4_reference_all(void) {'
  sed 's/.*/  (void)\&&;/' "$list"
  echo '}'
} >"$prefix/refs.c"

# shellcheck disable=SC2086
"$cc" -std=c99 -Wall -Wextra -Werror $sanitize -I"$prefix/include" \
  "$source" "$prefix/refs.c" -o "$prefix/c_host" -ldl
"$prefix/c_host" "$lib" "$list" ${fixture:+"$fixture"}
