#!/usr/bin/env python3
"""Reads a mail file the way another mail program would, with Python's email package, and
prints what it understood as JSON: the Date, the text parts and the attachments.

Header bytes outside ASCII are taken as Windows-1252, the code page the mail declares for
its text (Python keeps such bytes as surrogate escapes)."""
import email
import email.message
import email.policy
import email.utils
import hashlib
import json
import sys


def cp1252(value):
    return value.encode("ascii", "surrogateescape").decode("cp1252", "replace")


def headers_as_1252(part):
    """The part's header lines alone, their 8-bit bytes read as Windows-1252."""
    h = email.message.Message()
    for k, v in part.raw_items():
        h[k] = cp1252(v)
    return h


def main():
    raw = open(sys.argv[1], "rb").read()
    msg = email.message_from_bytes(raw, policy=email.policy.compat32)
    out = {"content_type": msg.get_content_type(), "mime": "MIME-Version" in msg, "date": None,
           "date_text": msg["Date"], "texts": [], "attachments": []}
    if msg["Date"]:
        try:
            d = email.utils.parsedate_to_datetime(msg["Date"])
            if d.tzinfo is not None:
                out["date"] = {"timestamp": d.timestamp(), "offset": int(d.utcoffset().total_seconds()),
                               "local": d.strftime("%d%m%Y %H-%M-%S")}
        except (TypeError, ValueError):
            pass
    for part in msg.walk():
        if part.is_multipart():
            continue
        payload = part.get_payload(decode=True) or b""
        heads = headers_as_1252(part)
        name = heads.get_param("name")
        if name is None and part.get_content_maintype() == "text":
            charset = part.get_content_charset()
            text = payload.decode(charset or "ascii")
            out["texts"].append({"type": part.get_content_type(), "charset": charset,
                                 "encoding": part["Content-Transfer-Encoding"],
                                 "text": text.replace("\r\n", "\n")})
        else:
            out["attachments"].append({
                "name": email.utils.collapse_rfc2231_value(name) if name else None,
                "filename": heads.get_param("filename", header="content-disposition"),
                "sha1": hashlib.sha1(payload).hexdigest()})
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
