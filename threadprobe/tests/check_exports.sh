#!/bin/sh
# Checks that the executable exports a defined, unversioned __errno_location
# function: an accessor with a symbol version would not stand in for the C
# library's.
set -eu
line=$(readelf --dyn-syms -W "$1" | awk '$8 ~ /^__errno_location(@|$)/ && $7 != "UND"')
echo "$line"
echo "$line" | awk '$4 == "FUNC" && $5 == "GLOBAL" && $6 == "DEFAULT" && $8 == "__errno_location" { ok = 1 } END { exit !ok }'
