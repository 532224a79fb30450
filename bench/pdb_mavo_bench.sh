#!/usr/bin/env bash
# Samba logins through the account module against Samba's own tdbsam backend: `smbclient -c ls`
# as "mavo1" on an smbd whose passdb backend is mavosam (each login asks the stand-in console
# over TLS) against the same on an smbd with tdbsam holding the service account with the same
# password. Both smbd run in the test sandbox, the module at <MODULESDIR>/pdb/mavosam.so
# through an overlay.
#   bench/pdb_mavo_bench.sh [RUNS]     (default 5; each run times 30 logins on either)
# Uses the build in PELOR_BENCH_BUILD (targets pdb_mavo and fake_fake-mc); without it build/demo
# is built.
# Prints each run, the medians and their ratio. Root only.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${1:-5}
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [RUNS]" >&2; exit 2; }

if [[ "${PELOR_BENCH_INNER:-}" != 1 ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "$0: must run as root (the test sandbox)" >&2; exit 2; }
  if [[ -z "${PELOR_BENCH_BUILD:-}" ]]; then
    # A clean checkout has no developer's tree: build what runs in the demo's Release tree.
    # shellcheck source=scripts/demo-lib.sh
    source "$root/scripts/demo-lib.sh"
    mkdir -p "$run"
    demo_build "$run/bench-build.log" src/samba-pdb-mavo/pdb_mavo.so fakes/fake-mc ||
      { tail -n 30 "$run/bench-build.log" >&2; exit 1; }
    PELOR_BENCH_BUILD=$build
  fi
  build=$PELOR_BENCH_BUILD
  for f in src/samba-pdb-mavo/pdb_mavo.so fakes/fake-mc; do
    [[ -e "$build/$f" ]] || { echo "$0: $build/$f is missing; build pdb_mavo and fake_fake-mc" >&2; exit 2; }
  done
  PELOR_BENCH_INNER=1 PELOR_BENCH_BUILD="$build" exec "$root/tests/support/sandbox.sh" "$0" "$runs"
fi

# ---- inside the sandbox --------------------------------------------------------------------
build=$PELOR_BENCH_BUILD
svc=${PELOR_MC_USER:-marun-mavo}
home=/home/$svc
n=30
pw=Bench-pw-1
"$root/tests/support/private-tmp.sh" "$root" "${PELOR_BENCH_BUILD:-$root}"
w=$(mktemp -d /tmp/pdb-bench-XXXXXX)
chmod 0755 "$w"
install -d -o "$svc" -g "$svc" "$home" "$home/.mavo-local" "$home/.mavo"
: > "$home/.mavo-local/settings.cluster"
: > "$home/.mavo/settings.global.mc"
printf 'PELOR_MC_USER="%s"\n' "$svc" > /var/lib/mavo/settings.node
echo "PELOR_MAVO_CMADDR=127.0.0.1" > "$home/.mavo-local/dbaddress"

sh "$root/tests/support/make-mc-certs.sh" "$w/tls" >/dev/null
mkdir -p "$w/fixtures/mc/unauth"
printf 'HTTP/1.0 200 OK\n\nmavo1:%s:1' "$pw" > "$w/fixtures/mc/unauth/sambaauth.reply"
"$build/fakes/fake-mc" -tls "$w/tls/server.pem" "$w/tls/server.key" -port 0 -portfile "$w/mc-port" \
  -fixtures "$w/fixtures" &
for _ in $(seq 200); do [[ -s "$w/mc-port" ]] && break; sleep 0.05; done
export PELOR_HTTPS_CA_FILE=$w/tls/ca.pem PELOR_TOMCAT_PORT=$(cat "$w/mc-port")

modules=$(smbd -b | sed -n 's/^ *MODULESDIR: //p')
mkdir -p "$w/ov/upper/pdb" "$w/ov/work"
mount -t overlay overlay -o "lowerdir=$modules,upperdir=$w/ov/upper,workdir=$w/ov/work" "$modules"
cp "$build/src/samba-pdb-mavo/pdb_mavo.so" "$modules/pdb/mavosam.so"

# A sanitized build's module needs its runtime first in smbd; both servers get the same.
preload=$(ldd "$build/src/samba-pdb-mavo/pdb_mavo.so" | awk '/libasan/ { print $3 }')
samba_env=()
[[ -n "$preload" ]] && samba_env=(LD_PRELOAD="$preload" ASAN_OPTIONS=detect_leaks=0)

conf() {  # NAME BACKEND PORT
  local d=$w/$1
  mkdir -p "$d"/{private,state,cache,lock,pid,log,share}
  chmod 0777 "$d/share"
  cat > "$d/smb.conf" <<EOC
[global]
  server role = standalone server
  passdb backend = $2
  private dir = $d/private
  state directory = $d/state
  cache directory = $d/cache
  lock directory = $d/lock
  pid directory = $d/pid
  ncalrpc dir = $d/ncalrpc
  log file = $d/log/log.%m
  smb ports = $3
  interfaces = lo
  bind interfaces only = yes
  disable netbios = yes
  load printers = no
[share]
  path = $d/share
  read only = no
EOC
}
conf mavosam mavosam 4450
conf tdbsam tdbsam 4451
printf '%s\n%s\n' "$pw" "$pw" | pdbedit -s "$w/tdbsam/smb.conf" -a -t -u "$svc" >/dev/null

for s in mavosam tdbsam; do
  env "${samba_env[@]}" smbd -s "$w/$s/smb.conf" -F --debug-stdout -d 0 > "$w/$s/out" 2>&1 &
done
for s in mavosam tdbsam; do
  for _ in $(seq 600); do grep -q "waiting for connections" "$w/$s/out" && break; sleep 0.05; done
done
login() { smbclient //127.0.0.1/share -p "$1" -s "$w/mavosam/smb.conf" -U "$2%$pw" -c ls >/dev/null 2>&1; }
login 4450 mavo1 || { echo "login through mavosam failed" >&2; exit 1; }
login 4451 "$svc" || { echo "login through tdbsam failed" >&2; exit 1; }

ms_since() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
tool=() peer=()
for ((i = 1; i <= runs; i++)); do
  t0=$(date +%s%N)
  for ((k = 0; k < n; k++)); do login 4450 mavo1; done
  tool+=("$(ms_since "$t0")")
  t0=$(date +%s%N)
  for ((k = 0; k < n; k++)); do login 4451 "$svc"; done
  peer+=("$(ms_since "$t0")")
  echo "run $i: mavosam ${tool[-1]} ms, tdbsam ${peer[-1]} ms ($n logins each)"
done
t=$(printf '%s\n' "${tool[@]}" | median)
p=$(printf '%s\n' "${peer[@]}" | median)
echo "median: mavosam $t ms, tdbsam $p ms, ratio $(awk -v a="$t" -v b="$p" 'BEGIN { printf "%.2f", a / b }')"
