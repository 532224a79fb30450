#!/usr/bin/env python3
"""Prints the v1 info-hash (hex SHA-1 of the bencoded "info" value) of each torrent file given."""
import hashlib
import sys


def skip(data, i):
    """Index just past the bencoded value that starts at i."""
    c = data[i:i + 1]
    if c == b"i":
        return data.index(b"e", i) + 1
    if c in (b"l", b"d"):
        i += 1
        while data[i:i + 1] != b"e":
            i = skip(data, i)
        return i + 1
    colon = data.index(b":", i)
    return colon + 1 + int(data[i:colon])


def info_hash(data):
    if data[:1] != b"d":
        raise ValueError("not a bencoded dictionary")
    i = 1
    while data[i:i + 1] != b"e":
        key_end = skip(data, i)
        key = data[data.index(b":", i) + 1:key_end]
        value_end = skip(data, key_end)
        if key == b"info":
            return hashlib.sha1(data[key_end:value_end]).hexdigest()
        i = value_end
    raise ValueError("no info dictionary")


status = 0
for path in sys.argv[1:]:
    try:
        with open(path, "rb") as f:
            print(info_hash(f.read()))
    except (OSError, ValueError, IndexError) as e:
        print(f"{path}: {e}", file=sys.stderr)
        status = 1
sys.exit(status)
