#!/usr/bin/env python3
"""The peer side of bench_smtp: sends the same files the same way with smtplib.

  smtplib_send.py HOST PORT BIG_FILE SMALL_DIR REPEATS

One connection per message (EHLO, MAIL, RCPT, DATA, QUIT), as the mail client
sends. Prints one line per measurement: "big SECONDS" and "small SECONDS".
"""
import os
import smtplib
import sys
import time
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

SENDER = "Alice <alice@localhost>"
RCPT = "bob@localhost"


def send(host, port, msg):
    with smtplib.SMTP(host, port, local_hostname="client.test") as s:
        s.sendmail("alice@localhost", [RCPT], msg.as_bytes())


def big_message(path):
    m = MIMEMultipart("mixed")
    m["From"] = SENDER
    m["To"] = RCPT
    m["Subject"] = "Big attachment"
    m.attach(MIMEText("The attachment follows.\n"))
    with open(path, "rb") as f:
        part = MIMEApplication(f.read(), Name=os.path.basename(path))
    part["Content-Disposition"] = 'attachment; filename="%s"' % os.path.basename(path)
    m.attach(part)
    return m


def small_message(path, i):
    with open(path, "r", encoding="latin-1") as f:
        m = MIMEText(f.read(), "plain", "iso-8859-1")
    m["From"] = SENDER
    m["To"] = RCPT
    m["Subject"] = "Small %d" % i
    return m


def main():
    host, port, big, small_dir, repeats = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])
    smalls = sorted(os.path.join(small_dir, n) for n in os.listdir(small_dir))
    for _ in range(repeats):
        t = time.perf_counter()
        send(host, port, big_message(big))
        print("big %.6f" % (time.perf_counter() - t), flush=True)
        t = time.perf_counter()
        for i, p in enumerate(smalls):
            send(host, port, small_message(p, i))
        print("small %.6f" % (time.perf_counter() - t), flush=True)


if __name__ == "__main__":
    main()
