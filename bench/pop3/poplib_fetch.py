#!/usr/bin/env python3
"""The peer of bench_pop3_fetch: fetch every message of a mailbox with poplib,
one RETR at a time after USER, PASS, STAT and UIDL, like the client does.
Prints: messages bytes wall_seconds cpu_seconds retr_seconds"""
import poplib
import sys
import time

host, port, user, password = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
t0, c0 = time.perf_counter(), time.process_time()
p = poplib.POP3(host, port)
p.user(user)
p.pass_(password)
p.stat()
_, listing, _ = p.uidl()
total = 0
retr = 0.0
for entry in listing:
    num = int(entry.split()[0])
    r0 = time.perf_counter()
    _, lines, octets = p.retr(num)
    retr += time.perf_counter() - r0
    total += sum(len(l) + 2 for l in lines)
p.quit()
print(len(listing), total, time.perf_counter() - t0, time.process_time() - c0, retr)
