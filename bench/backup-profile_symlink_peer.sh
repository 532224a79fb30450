#!/bin/sh
# The file work of the backup profile's symbolic link pass and nothing else: the peer of its
# benchmark. Reads "STORAGE LINK" pairs, one a line, and moves each link path's directory onto
# its storage path with mv, then links it back with ln -s.
#   backup-profile_symlink_peer.sh PAIRS_FILE
while read -r store link; do
  mv "$link" "$store" && ln -s "$store" "$link"
done < "$1"
