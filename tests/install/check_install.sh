#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds two C programs against
# it the way its users do, one with pkg-config and one with CMake's
# find_package(ibgp4); both must run without LD_LIBRARY_PATH. Then checks
# that every installed piece names the same release, and that an install to
# a system prefix gives programs no runtime path.
#   check_install.sh BUILD-DIR CC SANITIZER-FLAGS SOURCE-DIR
set -euo pipefail
build=$1 cc=$2 sanitize=$3 here=$4
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "check_install: $*" >&2; exit 1; }

prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
lib=$(find "$prefix" -name ibgp4.flt)
[[ -n $lib ]] || fail "ibgp4.flt was not installed"
libdir=$(dirname "$lib")
[[ $(readlink "$libdir/libibgp4.so") == ibgp4.flt ]] || fail "no link libibgp4.so -> ibgp4.flt in $libdir"

# A program linked against the library must ask the loader for ibgp4.flt,
# the name hosts use, never for the link the linker went through.
needs_filter() {
  readelf -d "$1" | grep -q 'NEEDED.*\[ibgp4\.flt\]' || fail "$1 does not need ibgp4.flt"
  ! readelf -d "$1" | grep -q 'NEEDED.*libibgp4' || fail "$1 needs libibgp4.so"
}

# pkg-config
export PKG_CONFIG_PATH=$libdir/pkgconfig
flags=$(pkg-config --cflags --libs ibgp4) || fail "pkg-config does not know ibgp4"
[[ $flags == *"-Wl,-rpath,$libdir"* ]] || fail "no runtime path to $libdir in: $flags"
# shellcheck disable=SC2086
"$cc" -std=c99 -Wall -Wextra -Werror $sanitize "$here/streams_memory.c" $flags -o "$scratch/streams_memory"
needs_filter "$scratch/streams_memory"
env -u LD_LIBRARY_PATH "$scratch/streams_memory" "$scratch"

# CMake
cmake -S "$here/consumer" -B "$scratch/consumer" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$sanitize" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$scratch/consumer" >/dev/null
needs_filter "$scratch/consumer/storage_roundtrip"
found=$(env -u LD_LIBRARY_PATH "$scratch/consumer/storage_roundtrip" "$scratch")
echo "$found"

# One release number in the pkg-config file, the CMake package, the tools and
# the man pages.
version=$(pkg-config --modversion ibgp4)
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "pkg-config version '$version'"
[[ $found == "storage_roundtrip: ibgp4 $version" ]] || fail "CMake package: $found, pkg-config: $version"
[[ $("$prefix/bin/cfbtool" --version) == "cfbtool $version" ]] || fail "cfbtool --version"
[[ $("$prefix/bin/gp4" --version) == "gp4 $version, "* ]] || fail "gp4 --version"
for page in gp4 cfbtool; do
  grep -q "^\.TH .*\"ibgp4 $version\"" "$prefix/share/man/man1/$page.1" || fail "$page.1 names another release"
done
[[ -f $prefix/share/doc/ibgp4/LICENSE ]] || fail "LICENSE was not installed"

# A system prefix (here /usr, staged with DESTDIR): no runtime path.
DESTDIR=$scratch/stage cmake --install "$build" --prefix /usr >/dev/null
pc=$(find "$scratch/stage" -name ibgp4.pc)
[[ -n $pc ]] || fail "no ibgp4.pc staged under DESTDIR"
grep -qx 'prefix=/usr' "$pc" || fail "$pc: prefix is not /usr"
! grep -q rpath "$pc" || fail "$pc gives a runtime path to a system folder"
echo "check_install: all checks passed"
