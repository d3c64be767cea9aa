#!/usr/bin/env bash
# Fails when a tracked C or C++ source or header includes a path with a ".."
# component. Each layer sees only its own headers and those of the layers
# below it (see the top-level CMakeLists.txt); a relative path up from the
# including file would reach any folder, a higher layer included. Prints
# every such include as file:line: text.
set -euo pipefail
cd "$(dirname "$0")/.."
pattern='^[[:space:]]*#[[:space:]]*include(_next)?[[:space:]]*[<"]([^">]*/)?\.\.[/">]'
if git grep -nE "$pattern" -- '*.c' '*.cc' '*.cpp' '*.cxx' '*.h' '*.hh' '*.hpp' '*.inc' '*.h.in'; then
  echo 'An include names a path with "..": name the header from the source root instead.' >&2
  exit 1
fi
