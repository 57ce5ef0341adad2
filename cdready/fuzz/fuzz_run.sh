#!/usr/bin/env bash
# cdready: runs a fuzz target for a bounded time on seeds made from real
# images: for the ISO target their first 16 sectors cut, a flag byte in front
# (and mount options, and a second session with its start);
# for the UDF target (a name with "udf") their blocks that are not all zeros,
# listed as fuzz_udf.cpp reads them.
# Usage: fuzz_run.sh FUZZER SECONDS WORKDIR [extra libFuzzer options...]
set -euo pipefail
fuzzer=$(realpath "$1") seconds=$2 work=$3
tests_kernel=$(dirname "$(realpath "$0")")/../../tests/kernel
shift 3
mkdir -p "$work/corpus" "$work/seeds" "$work/src/Sub Dir"
cd "$work"
echo x >"src/ReadMe.txt"; echo x >"src/Sub Dir/Mixed.Case"; echo x >"src/notes."
if [[ $(basename "$fuzzer") == *udf* ]]; then
    udf_seed() { # name, flag byte, block size, image [session start]
        python3 - "$@" <<'EOF'
import sys
name, flags, bs, image = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
session = int(sys.argv[5]) if len(sys.argv) > 5 else None
data = open(image, "rb").read()
out = bytearray([flags | (8 if session is not None else 0)])
if session is not None:
    out += session.to_bytes(2, "little")
last = len(data) // bs - 1
for n in range(min(last + 1, 65536)):
    block = data[n * bs:(n + 1) * bs]
    # genisoimage pads its end with copies of the anchor: one 256 blocks
    # into the session and one at the last block serve.
    if any(block) and (block[:2] != b"\x02\x00" or n in ((session or 0) + 256, last)):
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
    # Discs written packet by packet: sparable partitions (CD-RW, DVD-RW),
    # virtual allocation tables (CD-R in both forms, DVD-R, BD-R), as
    # mkudffs formats them and filled by the kernel suite's writer (a tree
    # behind the table, the table in blocks of its own, a directory extent
    # of virtual blocks, a packet moved to the spare area), and a disc of two
    # sessions read at the second.
    for media in cdrw dvdrw cdr dvdr bdr; do
        rm -f img.udf; truncate -s 3M img.udf
        mkudffs --media-type=$media img.udf >/dev/null 2>&1 || continue
        case $media in
        cdr | dvdr | bdr) python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import udftools
udftools.cut_after_last_block(sys.argv[2])' "$tests_kernel" img.udf ;;
        esac
        udf_seed mkudffs-$media 6 2048 img.udf
    done
    python3 - "$tests_kernel" <<'EOF' || true
import subprocess, sys
sys.path.insert(0, sys.argv[1])
import udftools
files = ["Setup.exe", "Caf\u00e9.txt", "\u65e5\u672c\u8a9e.txt", "d1/d2/deep.txt"] + ["many/a longer name, %02d.txt" % i for i in range(30)]
for name, media, opts, kw in (("vat200", "cdr", [], {"hidden": ["Setup.exe"]}),
                              ("vat150", "cdr", ["--udfrev=1.50"], {"vat_form": "1.50"}),
                              ("vatblocks", "dvdr", [], {"vat_in_blocks": True, "decoy": True}),
                              ("sparable", "cdrw", [], {})):
    out = "writer-%s.udf" % name
    subprocess.run(["truncate", "-s", "4M", out], check=True)
    subprocess.run(["mkudffs", "--media-type=" + media] + opts + [out], check=True, capture_output=True)
    if media != "cdrw":
        udftools.cut_after_last_block(out)
    w = udftools.Writer(out)
    w.write(files, deleted=["Gone.txt"], **kw)
    if media == "cdrw":
        w.move_packet(w.lay.root[0])
first, second = "session1.udf", "sessions.udf"
subprocess.run(["truncate", "-s", str(400 * 2048), first], check=True)
subprocess.run(["truncate", "-s", "4M", second], check=True)
subprocess.run(["mkudffs", "--media-type=hd", "--blocksize=2048", first], check=True, capture_output=True)
subprocess.run(["mkudffs", "--media-type=hd", "--blocksize=2048", "--startblock=400", second], check=True,
               capture_output=True)
udftools.Writer(second, session=400).write(["New.txt"])
with open(first, "rb") as a, open(second, "r+b") as b:
    b.write(a.read())
EOF
    for f in writer-*.udf; do
        if [ -e "$f" ]; then udf_seed "${f%.udf}" 6 2048 "$f"; fi
    done
    if [ -e sessions.udf ]; then udf_seed sessions 6 2048 sessions.udf 400; fi
    rm -f img.iso img.udf writer-*.udf session1.udf sessions.udf
    exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=262144 \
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
byte() { printf "\\$(printf %03o "$1")"; }
# Joliet names outside ASCII.
mkdir -p names
echo x >"names/Gr$(printf '\303\266\303\237')e.txt"; echo x >"names/$(printf '\350\252\254\346\230\216').pdf"
genisoimage -quiet -J -o img.iso names >/dev/null 2>&1 &&
    { printf '\x03'; dd if=img.iso bs=2048 skip=16 status=none; } >seeds/joliet-names
# A second session written by xorriso after the first (bit 3: its start, then
# its blocks from its descriptors on), as a multi-session disc holds it.
if xorriso -as mkisofs -quiet -R -J -o s1.iso src >/dev/null 2>&1; then
    n=$(($(stat -c %s s1.iso) / 2048))
    if xorriso -return_with FAILURE 32 -indev stdio:s1.iso -outdev stdio:s2.iso -grow_blindly "$n" \
        -rm /ReadMe.txt -- -mv /notes. /Notes.txt -- -map names /names -commit >/dev/null 2>&1; then
        { byte 11; byte $((n & 255)); byte $((n >> 8)); dd if=s2.iso bs=2048 skip=16 status=none; } >seeds/session-2
    fi
fi
rm -rf img.iso s1.iso s2.iso names
# Mount options (bit 4): a drive's answers, then /proc/mounts.
mounts() { # drive flags, TOC start, last session start, text
    byte 16; byte "$1"; byte $(($2 & 255)); byte $(($2 >> 8)); byte $(($3 & 255)); byte $(($3 >> 8))
    printf '%s' "$4"
}
mounts 15 300 500 '/dev/sr0 /media/cd\040rom iso9660 ro,relatime,norock,check=r,map=n,blocksize=2048,iocharset=utf8 0 0
' >seeds/mounts-xa
mounts 3 300 0 '/dev/sr0 /media/cd\040rom iso9660 ro,nojoliet,hide,check=s,map=n,session=1,blocksize=2048,iocharset=iso8859-1 0 0
/dev/loop0 /media/cd\040rom iso9660 ro,sbsector=187,iocharset=utf8 0 0
' >seeds/mounts-stacked
mounts 12 0 800 '/dev/sr0 /media/cd\040rom udf ro,relatime,utf8,session=400,anchor=256 0 0
' >seeds/mounts-udf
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
