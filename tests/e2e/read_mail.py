#!/usr/bin/env python3
"""Reads a mail file the way another mail program would, with Python's email package, and
prints what it understood as JSON: the Date, the Subject and the sender's name, the text parts
and the attachments.

Headers are read with policy.default, as a reader that follows the RFCs does: raw 8-bit header
bytes are not guessed at (they come out as replacement characters), so a Subject, a name or a
file name reads as typed only when it went out in a form every reader decodes."""
import email
import email.policy
import email.utils
import hashlib
import json
import sys


def main():
    raw = open(sys.argv[1], "rb").read()
    msg = email.message_from_bytes(raw, policy=email.policy.compat32)
    heads = email.message_from_bytes(raw, policy=email.policy.default)
    sender = heads["From"]
    out = {"content_type": msg.get_content_type(), "mime": "MIME-Version" in msg, "date": None,
           "date_text": msg["Date"], "subject": str(heads["Subject"]) if heads["Subject"] is not None else None,
           "from_name": sender.addresses[0].display_name if sender and sender.addresses else None,
           "from": [[a.display_name, a.addr_spec] for a in sender.addresses] if sender else [],
           "to": [[a.display_name, a.addr_spec] for a in heads["To"].addresses] if heads["To"] else [],
           "return_path": msg["Return-Path"], "texts": [], "attachments": []}
    if msg["Date"]:
        try:
            d = email.utils.parsedate_to_datetime(msg["Date"])
            if d.tzinfo is not None:
                out["date"] = {"timestamp": d.timestamp(), "offset": int(d.utcoffset().total_seconds()),
                               "local": d.strftime("%d%m%Y %H-%M-%S")}
        except (TypeError, ValueError):
            pass
    for part, read in zip(msg.walk(), heads.walk()):
        if part.is_multipart():
            continue
        payload = part.get_payload(decode=True) or b""
        name = read["Content-Type"].params.get("name") if read["Content-Type"] is not None else None
        if name is None and part.get_content_maintype() == "text":
            charset = part.get_content_charset()
            text = payload.decode(charset or "ascii")
            out["texts"].append({"type": part.get_content_type(), "charset": charset,
                                 "encoding": part["Content-Transfer-Encoding"],
                                 "text": text.replace("\r\n", "\n")})
        else:
            out["attachments"].append({"name": name, "filename": read.get_filename(),
                                       "encoding": part["Content-Transfer-Encoding"],
                                       "sha1": hashlib.sha1(payload).hexdigest()})
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
