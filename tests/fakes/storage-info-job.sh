#!/bin/sh
# Stand-in for the job of the product's storage tools that keeps a node's storage file
# "/var/lib/mavo/storage_info" fresh (the node service takes a file older than 4 minutes for no
# storage at all): writes the header and the given storage lines ("type|status|name"), by a
# scratch file moved into place, at once and then every STORAGE_INFO_INTERVAL seconds (60).
#   storage-info-job.sh LINE...
file=/var/lib/mavo/storage_info
interval=${STORAGE_INFO_INTERVAL:-60}
while :; do
  { echo "# type|status|name"; for line in "$@"; do echo "$line"; done; } > "$file.tmp" && mv -f "$file.tmp" "$file"
  sleep "$interval"
done
