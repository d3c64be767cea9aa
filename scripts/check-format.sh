#!/usr/bin/env bash
# Fails when a tracked C++ source differs from what clang-format (14, the
# .clang-format beside this repository's top) would make of it. To mend:
#   git ls-files '*.cc' '*.h' | xargs clang-format-14 -i
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z '*.cc' '*.h' | xargs -0 clang-format-14 --dry-run -Werror
