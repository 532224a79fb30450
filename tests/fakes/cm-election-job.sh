#!/bin/sh
# Stand-in for the installation's periodic job, on every node that can hold the cluster-master
# role, that keeps the cluster with a master: "mavo-util --promote" every CM_ELECTION_INTERVAL
# seconds (15). The utility does nothing while the master's address file is fresh, and starts
# the election (the role monitor) when the file is missing or older than
# PELOR_MAX_CLUSTER_MASTER_TIMESTAMP_AGE; the monitor that writes the file last owns the role,
# so two nodes electing at once still leave one master. Each node's first run is put off by
# OFFSET seconds, so that the nodes' runs do not meet.
#   cm-election-job.sh BINPATH [OFFSET]
# Its pid is in /var/run/mavo/cm-election-job.pid. Every run that did more than find the master healthy is logged, with its status, to
# /var/log/mavo/1/cm-election-job.txt; after NOTICE_AFTER seconds (120) without a master the
# log says so, with what the operator can run, once until a master is back.
bin=${1:?usage: $0 BINPATH [OFFSET]}
offset=${2:-0}
interval=${CM_ELECTION_INTERVAL:-15}
notice_after=${NOTICE_AFTER:-120}
log=/var/log/mavo/1/cm-election-job.txt
say() { echo "$(date -u '+%Y-%m-%d %H:%M:%S') $*" >> "$log"; }

echo $$ > /var/run/mavo/cm-election-job.pid
sleep "$offset"
since="" told="" away=""
while :; do
  # The role monitor writes the address file before it asks the node service for the role, and
  # a monitor that cannot reach the service ends leaving the file behind, naming a master that
  # never came: every other node then waits for the file to grow stale before it elects. While
  # this node's service is away (its worker restarting) the node leaves the election to the
  # others.
  if ! timeout -k 5 30 "$bin/mavo-util" --svc-dump >/dev/null 2>&1 </dev/null; then
    [ -n "$away" ] || say "the node service does not answer; this node takes no part in the election until it does"
    away=yes
    sleep "$interval"
    continue
  fi
  away=""
  out=$(timeout -k 5 120 "$bin/mavo-util" --promote 2>&1 </dev/null)
  status=$?
  case $status:$out in
    0:*"DB is healthy, not promoting"*) since="" told="" ;;
    *)
      say "mavo-util --promote: status $status${out:+: $(echo "$out" | tr '\n' ' ')}"
      if [ $status = 0 ] || [ $status = 99 ]; then
        since="" told=""
      else
        now=$(date +%s)
        since=${since:-$now}
        if [ -z "$told" ] && [ $((now - since)) -ge "$notice_after" ]; then
          say "no cluster master for $((now - since)) s and the election keeps failing: check the storage" \
            "that holds the service account's home, then run \"mavo-util --promote --force\" on a" \
            "cluster-master node"
          told=yes
        fi
      fi
      ;;
  esac
  sleep "$interval"
done
