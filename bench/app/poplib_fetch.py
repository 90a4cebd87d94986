#!/usr/bin/env python3
"""Peer for bench_app: fetches every mail of a POP3 mailbox with poplib and saves each to a
file, the way the program stores new mail (listing, then one RETR per mail, then QUIT).
Usage: poplib_fetch.py HOST PORT USER PASSWORD OUTDIR [fresh] [sync]
With "fresh", the files go into a new folder made under OUTDIR; with "sync", each file and
then its folder is synced before the next RETR, as the program does before it may delete."""
import os
import poplib
import sys
import tempfile


def main():
    host, port, user, password, out = sys.argv[1:6]
    sync = "sync" in sys.argv[6:]
    if "fresh" in sys.argv[6:]:
        out = tempfile.mkdtemp(prefix="run-", dir=out)
    pop = poplib.POP3(host, int(port))
    pop.user(user)
    pop.pass_(password)
    pop.stat()
    _, listing, _ = pop.uidl()
    numbers = [int(line.split()[0]) for line in listing]
    saved = 0
    for k, n in enumerate(reversed(numbers), 1):
        _, lines, _ = pop.retr(n)
        with open(os.path.join(out, "%06d.dat" % k), "wb") as f:
            f.write(b"\r\n".join(lines) + b"\r\n")
            if sync:
                f.flush()
                os.fsync(f.fileno())
        if sync:
            folder = os.open(out, os.O_RDONLY)
            os.fsync(folder)
            os.close(folder)
        saved += 1
    pop.quit()
    print("saved %d" % saved)


if __name__ == "__main__":
    main()
