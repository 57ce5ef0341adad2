#!/usr/bin/env bash
# The main job: installs what is missing, builds every tool, installs them into
# a scratch prefix and shows each at work on a sample it makes itself.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)"
prefix=$(mktemp -d /tmp/brisande-demo.XXXXXX)
cmake --install build --prefix "$prefix" >/dev/null
echo "installed into $prefix:"
(cd "$prefix" && find . -type f | sort | sed 's/^\.\//  /')
for tool in cdready tallyd tallyreport pmkeep webwrap threadprobe mapprobe; do
    [ -f "$tool/demo.sh" ] || continue
    echo
    echo "==== $tool"
    bash "$tool/demo.sh" "$prefix"
done
