#!/usr/bin/env bash
# Installs the build into a temporary prefix and uses it as a user and a
# developer would: the layout, a client project built against the installed
# tree through the CMake package and through pkg-config, a C program on the
# platform's headers through both, the installed kvstg (registering the
# component on first use), its manual pages and completion.
#   install_test.sh BUILD_DIR SOURCE_DIR LIBDIR CXX "CXXFLAGS" CC
set -euo pipefail
build=$1 source=$2 libdir=$3 cxx=$4 cxxflags=$5 cc=$6
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
export KVSTG_REGISTRY=$work/registry
failures=0 passed=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@" >"$work/out" 2>&1; then echo "ok      $what"; passed=$((passed + 1)); else
    echo "FAILED  $what"; sed 's/^/        /' "$work/out"; failures=$((failures + 1)); fi
}

cmake --install "$build" --prefix "$prefix" >/dev/null

# The layout.
layout=(bin/kvstg bin/kvstg-register "$libdir/libkvplatform.so" "$libdir/kvstg/libkvStg.so"
        "$libdir/libkvstg_ids.a" include/kvplatform/platform.h include/kvstg/kvStg.h
        include/kvstg/kvStg_constants.h "$libdir/pkgconfig/kvplatform.pc" "$libdir/pkgconfig/kvstg.pc"
        "$libdir/cmake/kvStg/kvStgConfig.cmake" "$libdir/cmake/kvStg/kvStgConfigVersion.cmake"
        share/man/man1/kvstg.1 share/man/man1/kvstg-register.1 share/bash-completion/completions/kvstg)
missing() { for f in "${layout[@]}"; do [ -e "$prefix/$f" ] || { echo "missing $f"; return 1; }; done; }
check "installed layout" missing
soname() { readelf -d "$prefix/$libdir/libkvplatform.so" | grep -q 'SONAME.*libkvplatform\.so\.[0-9]'; }
check "platform library has a versioned soname" soname
no_build_paths() {
  for f in "$prefix/bin/kvstg" "$prefix/bin/kvstg-register" "$prefix/$libdir/kvstg/libkvStg.so"; do
    readelf -d "$f" | grep -E 'RPATH|RUNPATH' | grep -q "$build" && { echo "$f refers to the build tree"; return 1; }
    readelf -d "$f" | grep -E 'RPATH|RUNPATH' | grep -q 'ORIGIN' || { echo "$f has no relative run path"; return 1; }
  done
}
check "installed binaries find their libraries relative to themselves" no_build_paths

# A client project through find_package(kvStg).
cmake_client() {
  cmake -S "$source/tests/packaging/client" -B "$work/client" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
        -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxxflags" &&
    cmake --build "$work/client" && "$work/client/client" "$work/cmake.cfs"
}
check "client built with find_package(kvStg) creates a file" cmake_client

# The same client through pkg-config.
pkgconfig_client() {
  export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
  local module
  module=$(pkg-config --variable=module kvstg)
  # shellcheck disable=SC2046
  "$cxx" -std=c++20 $cxxflags "$source/tests/packaging/client/client.cpp" -o "$work/pc-client" \
      -DKVSTG_MODULE="\"$module\"" $(pkg-config --cflags --libs kvstg) -Wl,-rpath,"$prefix/$libdir" &&
    "$work/pc-client" "$work/pkgconfig.cfs"
}
check "client built with pkg-config creates a file" pkgconfig_client

# A C program on the installed platform headers, as strict C99 (the headers'
# own C test program), through pkg-config.
c_client() {
  export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
  # shellcheck disable=SC2046
  "$cc" -std=c99 -pedantic -Wall -Wextra -Werror $cxxflags "$source/tests/platform/headers/c_client.c" \
      -o "$work/c-client" $(pkg-config --cflags --libs kvplatform) -Wl,-rpath,"$prefix/$libdir" &&
    "$work/c-client" "$work/c-client.cfs"
}
check "C99 client built with pkg-config uses storages, property sets, arrays and variants" c_client
cmake_c_client() {
  cmake -S "$source/tests/packaging/c_client" -B "$work/c-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
        -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cxxflags" &&
    cmake --build "$work/c-cmake" && "$work/c-cmake/c_client" "$work/c-cmake.cfs"
}
check "C99 client built with find_package(kvStg) runs" cmake_c_client

# The installed tool, on a registry that does not know the component yet.
kvstg=$prefix/bin/kvstg
first_use() {
  rm -f "$KVSTG_REGISTRY"
  "$kvstg" cat "$work/cmake.cfs" hello >"$work/hello" 2>"$work/stderr" &&
    grep -q 'registered the component' "$work/stderr" &&
    [ "$(cat "$work/hello")" = "hello from an installed client" ]
}
check "installed kvstg registers the component on first use and reads the client's file" first_use
second_use() { "$kvstg" ls -l "$work/pkgconfig.cfs" 2>"$work/stderr" | grep -q hello && [ ! -s "$work/stderr" ]; }
check "later uses say nothing about registration" second_use
demo() { "$kvstg" demo "$work/demo.cfs" >/dev/null && "$kvstg" check "$work/demo.cfs"; }
check "installed kvstg builds and checks the sample file" demo
version() { "$kvstg" --version | grep -qx "kvstg [0-9]*\.[0-9]*\.[0-9]*" &&
            "$prefix/bin/kvstg-register" --version | grep -qx "kvstg-register [0-9]*\.[0-9]*\.[0-9]*"; }
check "--version" version

# The Python package, installed where Debian's python3 looks under /usr.
python_package() {
  local preload=""
  if [ -n "$cxxflags" ]; then
    preload="$("$cxx" -print-file-name=libasan.so):$("$cxx" -print-file-name=libubsan.so)"
  fi
  rm -f "$KVSTG_REGISTRY"
  PYTHONPATH=$prefix/lib/python3/dist-packages LD_PRELOAD=$preload ASAN_OPTIONS=detect_leaks=0 /usr/bin/python3 -c "
import kvstg
path = kvstg.register()
assert path.startswith('$prefix/'), path
f = kvstg.Dispatch('kvStorage.kvStorage')
root = f.OpenStorageFile('$work/cmake.cfs', kvstg.constants.STG_READ + kvstg.constants.STG_SHARE_DENY_WRITE)
assert root.Directory(0, 0) == ('hello', kvstg.constants.STG_TYPE_STREAM)
"
}
if [ -d "$prefix/lib/python3/dist-packages/kvstg" ]; then
  check "the installed Python package registers the installed component and reads a file" python_package
fi

# Every command of the tool is in its manual page and completes.
commands=$("$kvstg" --help | awk '/^Commands:/ { on = 1; next } on && NF == 0 { exit } on { print $1 }')
man_pages() {
  for c in $commands; do grep -q "^\.B kvstg $c" "$prefix/share/man/man1/kvstg.1" || { echo "no $c"; return 1; }; done
  grep -q '^\.SH EXIT STATUS' "$prefix/share/man/man1/kvstg.1" && grep -q 'KVSTG_REGISTRY' "$prefix/share/man/man1/kvstg.1"
}
check "the manual page describes every command" man_pages
completion() {
  PATH=$prefix/bin:$PATH bash -c '
    source "$1"; shift
    COMP_WORDS=(kvstg ""); COMP_CWORD=1; _kvstg
    for c in "$@"; do [[ " ${COMPREPLY[*]} " == *" $c "* ]] || { echo "command $c not completed"; exit 1; }; done
    COMP_WORDS=(kvstg cat "'"$work/demo.cfs"'" Doc); COMP_CWORD=3; _kvstg
    [[ "${COMPREPLY[*]}" == "Documents/" ]] || { echo "element completion gave: ${COMPREPLY[*]}"; exit 1; }
    COMP_WORDS=(kvstg cat "'"$work/demo.cfs"'" Documents/R); COMP_CWORD=3; _kvstg
    [[ "${COMPREPLY[*]}" == "Documents/Readme.txt" ]] || { echo "element completion gave: ${COMPREPLY[*]}"; exit 1; }
  ' completion "$prefix/share/bash-completion/completions/kvstg" $commands
}
check "bash completion offers the commands and the elements of a file" completion

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
