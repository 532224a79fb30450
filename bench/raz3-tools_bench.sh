#!/usr/bin/env bash
# The RAZ3 tools against the plain programs doing the same I/O:
#  - pelor-zur-resize of a sparse 1 GB and a sparse 256 GB RAZ3 image against `dd` reading and
#    writing back the same 32 MiB header;
#  - pelor-raz3-info -cmp of two fully mapped 1 GiB images against `cmp` of the two files.
#   bench/raz3-tools_bench.sh [RUNS] [BUILD]     (default 5, build/dev)
# Images go to a scratch directory under ${TMPDIR:-/tmp}, removed at the end. Prints the medians
# and their ratios.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${1:-5}
build=${2:-$root/build/dev}
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [RUNS] [BUILD]" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/raz3-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# A RAZ3 image: header words in little-endian, `mapped` blocks mapped to slots 0.. with data.
make_raz3() { # path blocks mapped fill
  python3 - "$@" <<'PY'
import struct, sys
path, blocks, mapped, fill = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4].encode()
MAP, VERS, CARRY, SIG, DATA = 3, 0x400003, 0x800003, 0x800004, 0x2000200
with open(path, "wb") as f:
    f.write(b"RAZ3" + struct.pack("<II", blocks, mapped))
    f.seek(4 * MAP)
    f.write(struct.pack("<%dI" % mapped, *range(mapped)) + b"\xff" * 4 * (0x400000 - mapped))
    f.seek(4 * VERS)
    f.write(struct.pack("<I", 1) * mapped)
    f.seek(4 * SIG)
    f.write(bytes(range(32)))
    f.truncate(DATA)
    f.seek(DATA)
    chunk = fill * 65536
    for _ in range(mapped):
        f.write(chunk)
PY
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
now() { date +%s.%N; }
time_of() { local t0; t0=$(now); "$@" >/dev/null 2>&1 || true; echo "$(now) - $t0" | bc -l; }

ratio_line() { # label tool-median peer-median
  printf '%-34s tool %.4f s  peer %.4f s  ratio %.2f\n' "$1" "$2" "$3" "$(echo "$2 / $3" | bc -l)"
}

for gb in 1 256; do
  img=$work/resize-$gb.img
  tool=() peer=()
  for _ in $(seq "$runs"); do
    make_raz3 "$img" $((gb == 256 ? 4194304 - 16384 : 16384)) 0 a
    sync "$img"
    tool+=("$(time_of "$build/src/tools/pelor-zur-resize" "$img" "$gb")")
    peer+=("$(time_of dd if="$img" of="$img" bs=1M count=32 conv=notrunc)")
  done
  ratio_line "zur-resize ${gb} GB vs dd 32 MiB" "$(printf '%s\n' "${tool[@]}" | median)" \
    "$(printf '%s\n' "${peer[@]}" | median)"
done

make_raz3 "$work/a.img" 16384 16384 a
make_raz3 "$work/b.img" 16384 16384 a
tool=() peer=()
for _ in $(seq "$runs"); do
  tool+=("$(time_of "$build/src/tools/pelor-raz3-info" -cmp "$work/a.img" "$work/b.img")")
  peer+=("$(time_of cmp "$work/a.img" "$work/b.img")")
done
ratio_line "raz3-info -cmp 1 GiB vs cmp" "$(printf '%s\n' "${tool[@]}" | median)" \
  "$(printf '%s\n' "${peer[@]}" | median)"
