# shellcheck shell=bash disable=SC2034,SC2154
# Sourced by scripts/demo and the benchmarks that take its road (bench/*_bench.sh): the Release
# build in build/demo and the tiny test guest the demo's desktop runs. Needs $root (the source
# tree); sets $build and $run.
build="$root/build/demo"
run="$root/build/demo-run"

# The system's programs and the stand-ins the demo installs (build-tree path, installed name).
product_programs=(
  src/node-service/pelorprod src/runtime/pelor-runtime src/cluster-master/mavocmd
  src/relay/mavompcd src/relay/mavompc-start src/smart-server/mavosmartd src/p2p/pelor-p2pclient
  src/branch/mavobranchd
  src/tools/mavo-dbmond src/tools/mavocmon-ni src/tools/pelor-sessions src/tools/pelor-shutdown
  src/tools/pelor-findsubnet src/tools/pelorenv src/tools/pelor-ha src/tools/mavo-img/mavo-img
  src/tools/mavo-util/mavo-util src/tools/mavo-provision
)
standins=(fakes/pelor fakes/fake-mc fakes/qemu-standin fakes/demo-viewer fakes/mc-provision fakes/test-guest-agent)
# What a client device adds (scripts/demo-device.sh): its daemon, and the stand-ins of the
# product's image tools for RAZ3 images and its torrent maker.
device_programs=(src/client-daemon/pelorvded fakes/qemu-img fakes/raz3-fill fakes/create_torrent)
# The storage-node tool, whose playbooks scripts/demo-storage-tools.sh installs.
storage_programs=(src/tools/mavo-storage-util)

# Builds the given targets of build/demo (configured once, then incremental), logging to LOG.
#   demo_build LOG TARGET...
demo_build() {
  local log=$1; shift
  # The programs carry their build date; the commit's date keeps it, and so the build, the
  # same from one run to the next.
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)
  export SOURCE_DATE_EPOCH
  { [[ -f "$build/build.ninja" ]] ||
      CC=gcc-12 CXX=g++-12 cmake -G Ninja -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release; } >"$log" 2>&1 &&
    ninja -C "$build" "$@" >>"$log" 2>&1
}

# Builds the tiny test guest with the test agent and the VNC relay behind its port 5901, or
# reuses it (cached by content); sets guest_dir. Needs build/demo's test-guest-agent.
#   demo_guest LOG
demo_guest() {
  local log=$1
  # The agent in the guest stands in for the product's guest agent: it greets the runtime on
  # the guest's first serial port (a Linux guest's first "S" gets no answer), says which display
  # protocols are up (SPICE and VNC: 4 + 32) once the guest's network has its lease (the VNC
  # server behind port 5901 reaches QEMU's display through it), reports the guest's status and
  # then polls; a runtime the guest was moved to answers the poll "q" with the reconnect bit, and
  # the agent then greets it and reports the guest again.
  cat > "$run/agent.script" <<'EOT'
1 -> 1
S
F -> 1
await /run/leases
p 36 -> 1
# guest_cmd: status\nipaddr: 10.0.2.15\ncomputer_name: PELOR-DEMO\nguest_state: 341\n -> 1
L -> 1
every 1000 q -> 1 ; Q -> 1
EOT
  bash "$root/tests/support/make-test-guest.sh" --add "$build/fakes/test-guest-agent:/bin/pelor-test-agent" \
    --add "$run/agent.script:/etc/pelor-test-agent.script" \
    --add "$root/tests/fakes/guest-vnc-relay.sh:/bin/pelor-hello-5901" \
    "$run/guest" >"$run/guest.dir" 2>"$log" || return 1
  guest_dir=$(tail -n 1 "$run/guest.dir")
  [[ -f "$guest_dir/GUEST.IMG" ]]
}

# A road's work directory, made afresh: the road's files and logs go there, in place of the
# demo's run directory (sets work, run and logs).
road_workdir() {
  rm -rf "$1"
  mkdir -p "$1"
  work=$(cd "$1" && pwd)
  run=$work
  logs=$work/logs
  mkdir -p "$logs"
}
