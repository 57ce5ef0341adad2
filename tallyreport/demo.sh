#!/usr/bin/env bash
# tallyreport demo: writes a small log as tallyd writes it, with a rotated and
# compressed older part, and shows the installed report on it as a table and as
# JSON. Usage: demo.sh PREFIX
set -euo pipefail
prefix=${1:?usage: demo.sh PREFIX}
tool=$(readlink -f "$prefix")/bin/tallyreport
[ -x "$tool" ] || { echo "demo.sh: no $tool (run cmake --install first)" >&2; exit 1; }
dir=$(mktemp -d /tmp/tallyreport-demo.XXXXXX)
trap 'rm -rf "$dir"' EXIT

cat >"$dir/brisande.log.1" <<'LOG'
2026.03.01 09:00:00 [4711] startserver pid=4711 user=alice
2026.03.01 09:00:05 [4711] startapp notepad
2026.03.01 09:00:09 [4711] startapp Calc (x)
2026.03.01 09:20:00 [4712] startserver pid=4712 user=bob
2026.03.01 09:20:01 [4712] startapp Microsoft Word
LOG
gzip -n "$dir/brisande.log.1" && mv "$dir/brisande.log.1.gz" "$dir/brisande.log.2.gz"
cat >"$dir/brisande.log" <<'LOG'
2026.03.01 09:31:44 [4711] stopapp notepad
2026.03.01 09:45:00 [4712] stopapp Microsoft Word (crash)
2026.03.01 09:45:00 [4712] stopserver (crash)
2026.03.01 10:02:00 [4711] stopapp Calc (x) (killed)
2026.03.01 10:02:00 [4711] stopserver (killed)
2026.03.01 10:05:00 [4713] startserver pid=4713 user=carol
2026.03.01 10:05:02 [4713] startapp Solitaire
LOG
echo "== $tool --rotated $dir/brisande.log   (brisande.log.2.gz, then brisande.log)"
TZ=UTC "$tool" --rotated "$dir/brisande.log"
echo
echo "== the same per user, as JSON"
TZ=UTC "$tool" --rotated --by user --format json "$dir/brisande.log"
