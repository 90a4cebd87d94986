#!/usr/bin/env python3
"""Writes the extraction corpus: OUT/mixed/ (a mix of plain, quoted-printable,
alternative and attachment mail, CR LF lines), OUT/reading/ (the shape of the
reading-side benchmark's corpus: 2,000 messages of quoted-printable text, every
fourth with a 50 KB base64 attachment) and OUT/big/ (one message with a 20 MiB
base64 attachment). Deterministic, so every run measures the same bytes."""
import base64
import os
import quopri
import random
import sys

out = sys.argv[1] if len(sys.argv) > 1 else "corpus"
count = int(sys.argv[2]) if len(sys.argv) > 2 else 400
rnd = random.Random(1104)
WORDS = ("hej med dig det er en fin dag i dag og vi ses snart til mødet om "
         "rødgrød med fløde på lørdag = kl. 10 mail message text").encode("latin-1").split()


def text(lines):
    rows = []
    for _ in range(lines):
        rows.append(b" ".join(rnd.choice(WORDS) for _ in range(rnd.randint(4, 14))))
    return b"\r\n".join(rows) + b"\r\n"


def b64(data):
    s = base64.encodebytes(data).replace(b"\n", b"\r\n")
    return s


def qp(data):
    return quopri.encodestring(data.replace(b"\r\n", b"\n")).replace(b"\n", b"\r\n")


def headers(i, ctype, extra=b""):
    return (b"Return-Path: <sender%d@example.org>\r\n"
            b"Received: from mx.example.org (mx.example.org [192.0.2.1])\r\n\tby pop.example.net; Tue, 15 Dec 2026 10:00:00 +0100\r\n"
            b"Message-ID: <%d.corpus@example.org>\r\n"
            b"From: Sender %d <sender%d@example.org>\r\n"
            b"To: bob@example.net,\r\n\talice@example.net\r\n"
            b"Subject: Corpus message %d\r\n"
            b"Date: Tue, 15 Dec 2026 10:00:00 +0100\r\n"
            b"X-Mailer: corpus\r\n"
            b"MIME-Version: 1.0\r\n" % (i, i, i, i, i) + ctype + extra + b"\r\n")


def message(i):
    kind = i % 5
    if kind == 0:
        return headers(i, b"Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: 8bit\r\n") + text(rnd.randint(5, 200))
    if kind == 1:
        return (headers(i, b"Content-Type: text/plain; charset=iso-8859-1\r\n"
                           b"Content-Transfer-Encoding: quoted-printable\r\n") + qp(text(rnd.randint(20, 400))))
    b = b"_NextPart_%08X" % i
    body = [b"This is a multi-part message in MIME format.\r\n"]
    if kind in (2, 4):
        inner = b"_Alt_%08X" % i
        plain = text(rnd.randint(10, 100))
        html = b"<html><body><p>" + plain.replace(b"\r\n", b"</p>\r\n<p>") + b"</p></body></html>\r\n"
        body.append(b"--" + b + b"\r\nContent-Type: multipart/alternative; boundary=\"" + inner + b"\"\r\n\r\n")
        body.append(b"--" + inner + b"\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
                    b"Content-Transfer-Encoding: quoted-printable\r\n\r\n" + qp(plain))
        body.append(b"--" + inner + b"\r\nContent-Type: text/html; charset=iso-8859-1\r\n"
                    b"Content-Transfer-Encoding: quoted-printable\r\n\r\n" + qp(html))
        body.append(b"--" + inner + b"--\r\n")
    else:
        body.append(b"--" + b + b"\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
                    b"Content-Transfer-Encoding: 7bit\r\n\r\n" + text(rnd.randint(5, 60)))
    for a in range(1 if kind == 2 else rnd.randint(1, 3)):
        size = rnd.choice((2000, 15000, 60000, 250000, 600000))
        data = rnd.randbytes(size)
        name = b"file%d_%d.bin" % (i, a)
        body.append(b"--" + b + b"\r\nContent-Type: application/octet-stream; name=\"" + name + b"\"\r\n"
                    b"Content-Transfer-Encoding: base64\r\n"
                    b"Content-Disposition: attachment; filename=\"" + name + b"\"\r\n\r\n" + b64(data))
    body.append(b"--" + b + b"--\r\n")
    return headers(i, b"Content-Type: multipart/mixed; boundary=\"" + b + b"\"\r\n") + b"".join(body)


os.makedirs(os.path.join(out, "mixed"), exist_ok=True)
os.makedirs(os.path.join(out, "big"), exist_ok=True)
for i in range(count):
    with open(os.path.join(out, "mixed", "m%04d.eml" % i), "wb") as f:
        f.write(message(i))
big = rnd.randbytes(20 << 20)
with open(os.path.join(out, "big", "base64-20mib.eml"), "wb") as f:
    f.write(headers(0, b"Content-Type: multipart/mixed; boundary=\"BIG\"\r\n"))
    f.write(b"--BIG\r\nContent-Type: text/plain\r\n\r\nA large attachment follows.\r\n")
    f.write(b"--BIG\r\nContent-Type: application/octet-stream; name=\"big.bin\"\r\n"
            b"Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"big.bin\"\r\n\r\n")
    f.write(b64(big))
    f.write(b"--BIG--\r\n")


# The reading-side shape: Danish-looking quoted-printable text, folded with soft breaks.
QWORDS = [b"hej", b"med", b"dig", b"vi", b"ses", b"i", b"morgen", b"k=E6re", b"venner", b"m=F8de", b"p=E5",
          b"kontoret", b"kl.", b"10", b"og", b"s=E5", b"videre"]


def qp_text(n):
    out, line, written = [], b"", 0
    while written < n:
        w = rnd.choice(QWORDS)
        if len(line) + len(w) + 1 > 75:
            out.append(line + b"=\r\n")
            written += len(line) + 3
            line = b""
            if rnd.randrange(5) == 0:
                out.append(b"\r\n")
                written += 2
        line = line + b" " + w if line else w
    out.append(line + b"\r\n")
    return b"".join(out)


os.makedirs(os.path.join(out, "reading"), exist_ok=True)
for i in range(2000):
    text = qp_text(1000 + rnd.randrange(5000))
    if i % 4:
        m = headers(i, b"Content-Type: text/plain; charset=\"iso-8859-1\"\r\n"
                       b"Content-Transfer-Encoding: quoted-printable\r\n") + text
    else:
        b = b"----=_NextPart_000_0001_01C2A9C6"
        m = (headers(i, b"Content-Type: multipart/mixed;\r\n\tboundary=\"" + b + b"\"\r\n") +
             b"This is a multi-part message in MIME format.\r\n\r\n--" + b + b"\r\n"
             b"Content-Type: text/plain; charset=\"iso-8859-1\"\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
             text + b"\r\n--" + b + b"\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
             b"Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"data.bin\"\r\n\r\n" +
             b64(rnd.randbytes(50000)) + b"\r\n--" + b + b"--\r\n")
    with open(os.path.join(out, "reading", "r%04d.eml" % i), "wb") as f:
        f.write(m)

# One message of 6 MiB of quoted-printable text: the quoted-printable decoder alone at scale.
os.makedirs(os.path.join(out, "qp"), exist_ok=True)
with open(os.path.join(out, "qp", "qp-6mib.eml"), "wb") as f:
    f.write(headers(0, b"Content-Type: text/plain; charset=\"iso-8859-1\"\r\n"
                       b"Content-Transfer-Encoding: quoted-printable\r\n") + qp_text(6 << 20))
