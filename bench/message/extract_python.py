#!/usr/bin/env python3
"""Whole-process extraction with Python's email package, the peer of extract_ours:
parse each file, decode the content of every leaf part."""
import email
import sys

parts = 0
total = 0
for path in sys.argv[1:]:
    with open(path, "rb") as f:
        msg = email.message_from_binary_file(f)
    for part in msg.walk():
        if part.is_multipart():
            continue
        payload = part.get_payload(decode=True)
        parts += 1
        total += len(payload or b"")
print("files %d parts %d bytes %d" % (len(sys.argv) - 1, parts, total))
