#!/usr/bin/env bash
# Fails when an object file of this build names a folder by its absolute path: the checkout's root
# or the build folder. The build writes every path relative to the root (cmake/Quorvane.cmake);
# an object that still carries this checkout's path would carry it into every other checkout that
# takes the object from ccache, whose failures would then name this checkout's files.
#   checkout_paths.sh <ninja> <build folder> <target> <folder>...
# Only the objects <target> is built from are read, and only those that exist: an object of an
# earlier build that this one no longer makes (or has not made yet) says nothing about its settings.
set -euo pipefail

ninja="$1"
build="$2"
target="$3"
shift 3
cd "$build"

objects=()
while IFS= read -r input; do
  if [[ "$input" == *.o && -f "$input" ]]; then objects+=("$input"); fi
done < <("$ninja" -t inputs "$target")
if [ ${#objects[@]} -eq 0 ]; then
  echo "no object of $target is built in $build yet"
  exit 77
fi

status=0
for folder in "$@"; do
  # grep: 0 when some object names the folder, 1 when none does, 2 when one cannot be read.
  set +e
  carriers=$(grep -lF -e "$folder" -- "${objects[@]}")
  found=$?
  set -e
  if [ "$found" -eq 1 ]; then continue; fi
  if [ "$found" -ne 0 ]; then
    echo "could not read the objects of $target" >&2
    exit 1
  fi
  status=1
  echo "$(wc -l <<<"$carriers") of ${#objects[@]} objects of $target name $folder, for example:"
  while IFS= read -r object; do
    echo "  $object:"
    strings -a "$object" | grep -F -e "$folder" | sort -u | head -n 3 | sed 's/^/      /'
  done < <(head -n 5 <<<"$carriers")
done
if [ "$status" -eq 0 ]; then echo "none of the ${#objects[@]} objects of $target names $*"; fi
exit "$status"
