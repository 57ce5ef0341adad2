#!/usr/bin/env bash
# cdready: runs a fuzz target for a bounded time on seeds made from real
# images: for the ISO target their first 16 sectors cut, a flag byte in front;
# for the UDF target (a name with "udf") their blocks that are not all zeros,
# listed as fuzz_udf.cpp reads them.
# Usage: fuzz_run.sh FUZZER SECONDS WORKDIR [extra libFuzzer options...]
set -euo pipefail
fuzzer=$(realpath "$1") seconds=$2 work=$3
shift 3
mkdir -p "$work/corpus" "$work/seeds" "$work/src/Sub Dir"
cd "$work"
echo x >"src/ReadMe.txt"; echo x >"src/Sub Dir/Mixed.Case"; echo x >"src/notes."
if [[ $(basename "$fuzzer") == *udf* ]]; then
    udf_seed() { # name, flag byte, block size, image
        python3 - "$@" <<'EOF'
import sys
name, flags, bs, image = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
data = open(image, "rb").read()
out = bytearray([flags])
last = len(data) // bs - 1
for n in range(min(last + 1, 65536)):
    block = data[n * bs:(n + 1) * bs]
    # genisoimage pads its end with copies of the anchor: one at 256 and
    # one at the last block serve.
    if any(block) and (block[:2] != b"\x02\x00" or n in (256, last)):
        out += n.to_bytes(2, "little") + block
open("seeds/" + name, "wb").write(out)
EOF
    }
    genisoimage -quiet -J -R -udf -hidden ReadMe.txt -o img.iso src >/dev/null 2>&1
    udf_seed bridge 6 2048 img.iso      # tags sealed by the target
    udf_seed bridge-debug 7 2048 img.iso
    udf_seed bridge-raw 2 2048 img.iso  # tags as written
    for bs in 512 2048; do
        rm -f img.udf; truncate -s 1M img.udf
        mkudffs --blocksize=$bs img.udf >/dev/null 2>&1 && udf_seed mkudffs-$bs $((bs == 2048 ? 6 : 4)) $bs img.udf
    done
    rm -f img.iso img.udf
    exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=131072 \
        -close_fd_mask=3 -print_final_stats=1 "$@" corpus seeds
fi
seed() { # name, image maker and options
    local name=$1; shift
    "$@" -o "img.iso" src >/dev/null 2>&1 || return 0
    { printf '\x01'; dd if=img.iso bs=2048 skip=16 status=none; } >"seeds/$name"
}
seed plain genisoimage -quiet
seed rr genisoimage -quiet -R
seed joliet genisoimage -quiet -J
seed rrj xorriso -as mkisofs -R -J
seed hidden genisoimage -quiet -R -hidden ReadMe.txt
rm -f img.iso
# Generated trees (flag byte bit 2): 8-byte runs of records, see fuzz_iso.cpp.
# None of the seeds has directories that overlap; the fuzzer has to find them.
run() { # count first step length flags ident
    printf "$(printf '\\%03o' $(($1 & 255)) $(($1 >> 8)) $(($2 & 255)) $(($2 >> 8)) "$3" "$4" "$5" \
        "$(printf '%d' "'$6")")"
}
{ printf '\006'; run 100 0 0 0 0 F; } >seeds/gen-files
tree() { run 2 1 1 1 2 D; run 3 0 0 0 0 F; run 2 0 0 0 1 H; }
{ printf '\006'; tree; } >seeds/gen-tree
{ printf '\007'; tree; } >seeds/gen-tree-debug
exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -close_fd_mask=3 -print_final_stats=1 "$@" corpus seeds
