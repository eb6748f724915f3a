#!/usr/bin/env bash
# The compiler launcher of every compile step (cmake/Quorvane.cmake): runs the command it is given
# (ccache, then the compiler) with every path below the project root rewritten relative to the
# build folder, where Ninja compiles: /<checkout>/libs/store/src/records.cpp becomes
# ../../libs/store/src/records.cpp, and so do the build folder's own files (../../build/asan/...).
# The compiler writes some paths as it was given them, whatever its prefix maps say (GCC's and
# clang's sanitizers record the source file and the headers of their checks), and ccache in depend
# mode passes the absolute paths on unchanged; objects that ccache shares between checkouts would
# carry the first checkout's folder there.
#   relative-paths.sh <project root> <build folder> <root from the build folder> <command>...
# Elsewhere than in the build folder (CMake's own trial compiles) the command runs unchanged.
set -euo pipefail

root="$1"
build="$2"
up="$3"
shift 3
if [ "$PWD" != "$build" ]; then exec "$@"; fi

command=()
for arg in "$@"; do
  # A path alone or joined to its option (-I<dir>, -iquote<dir>); the prefix maps name the
  # absolute folders on purpose.
  case "$arg" in
  -ffile-prefix-map=* | -fdebug-prefix-map=* | -fmacro-prefix-map=*) ;;
  "$root" | "$root"/*) arg="$up${arg#"$root"}" ;;
  -I"$root" | -I"$root"/* | -iquote"$root" | -iquote"$root"/* | -isystem"$root" | -isystem"$root"/*)
    option="${arg%%/*}"
    arg="$option$up${arg#"$option$root"}"
    ;;
  esac
  command+=("$arg")
done
exec "${command[@]}"
