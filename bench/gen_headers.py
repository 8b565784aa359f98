#!/usr/bin/env python3
"""Writes reproducible, realistic message header blocks for the header benchmark.

Each block is what a `TOP n 0` answer carries: lines ending in CR LF, folded fields,
several Received fields, B and Q encoded words, multipart and named-attachment content
types. Blocks are 1 to 8 KB; a line holding only "." ends each block.
"""
import base64
import random
import sys

BLOCKS = 1000
MIN_SIZE = 1024
MAX_SIZE = 8192
SEED = 20040615

rng = random.Random(SEED)

FIRST = ["Jörg", "Renée", "Anna", "Bob", "Zoë", "Olaf", "Marta", "Ines", "Åsa", "Kim"]
LAST = ["Müller", "Lefèvre", "Smith", "Nowak", "García", "Østby", "Brown", "Rossi"]
DOMAINS = ["example.com", "example.net", "example.org", "mail.example.de", "post.example.fr"]
WORDS = ["invoice", "meeting", "report", "Grüße", "année", "quarterly", "update", "photos",
         "résumé", "offer", "urgent", "reminder", "größe", "naïve", "project", "draft"]
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
DAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]
ZONES = ["+0000", "+0100", "+0200", "-0500", "-0800", "+0530", "GMT", "-0500 (EST)"]
CHARSETS = ["iso-8859-1", "utf-8", "windows-1252"]
ATTACHMENTS = [("application/octet-stream", "setup.exe"), ("application/pdf", "report.pdf"),
               ("image/gif", "photo.gif"), ("application/msword", "résumé.doc"),
               ("application/zip", "Jahresübersicht 2004.zip"), ("image/jpeg", "DSC01234")]


def encoded_word(text):
    charset = rng.choice(CHARSETS)
    data = text.encode("utf-8" if charset == "utf-8" else "latin-1", "replace")
    if rng.random() < 0.5:
        return "=?%s?B?%s?=" % (charset, base64.b64encode(data).decode())
    q = "".join(chr(b) if chr(b).isalnum() and b < 128 else ("_" if b == 32 else "=%02X" % b) for b in data)
    return "=?%s?Q?%s?=" % (charset, q)


def maybe_encoded(text):
    return encoded_word(text) if any(ord(c) > 127 for c in text) or rng.random() < 0.3 else text


def person():
    first, last = rng.choice(FIRST), rng.choice(LAST)
    address = "%s.%s@%s" % (first.encode("ascii", "ignore").decode().lower(),
                            last.encode("ascii", "ignore").decode().lower(), rng.choice(DOMAINS))
    return '%s <%s>' % (maybe_encoded("%s %s" % (first, last)), address)


def date():
    return "%s, %d %s %d %02d:%02d:%02d %s" % (
        rng.choice(DAYS), rng.randint(1, 28), rng.choice(MONTHS), rng.randint(2001, 2024),
        rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59), rng.choice(ZONES))


def ip():
    return "%d.%d.%d.%d" % (rng.choice([192, 198, 203]), rng.randint(0, 255), rng.randint(0, 255), rng.randint(1, 254))


def received():
    host = "mx%d.%s" % (rng.randint(1, 9), rng.choice(DOMAINS))
    return ["Received: from %s (%s [%s])" % (host, host, ip()),
            "\tby relay%d.%s (Postfix) with ESMTP id %X" % (rng.randint(1, 5), rng.choice(DOMAINS), rng.getrandbits(40)),
            "\tfor <user@example.net>; %s" % date()]


def subject():
    words = rng.sample(WORDS, rng.randint(2, 6))
    parts = [maybe_encoded(w) for w in words]
    line = "Subject: " + rng.choice(["", "Re: ", "Fwd: ", "AW: "]) + " ".join(parts[:3])
    return [line] + (["\t" + " ".join(parts[3:])] if len(parts) > 3 else [])


def content_type():
    kind = rng.random()
    boundary = "----=_NextPart_%03d_%04X" % (rng.randint(0, 999), rng.getrandbits(16))
    if kind < 0.4:
        return ["Content-Type: multipart/mixed;", '\tboundary="%s"' % boundary]
    if kind < 0.55:
        return ['Content-Type: multipart/alternative; boundary="%s"' % boundary]
    if kind < 0.75:
        return ["Content-Type: text/plain; charset=%s; format=flowed" % rng.choice(CHARSETS),
                "Content-Transfer-Encoding: quoted-printable"]
    mime, name = rng.choice(ATTACHMENTS)
    lines = ['Content-Type: %s; name="%s"' % (mime, maybe_encoded(name))]
    if rng.random() < 0.5:
        lines.append('Content-Disposition: attachment; filename="%s"' % maybe_encoded(name))
    return lines


def filler():
    """Long folded fields that real mail carries: signatures and spam reports."""
    sig = base64.b64encode(rng.randbytes(rng.randint(120, 400))).decode()
    lines = ["DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=%s; s=sel%d;" % (rng.choice(DOMAINS), rng.randint(1, 9)),
             "\th=From:To:Subject:Date:Message-ID; bh=%s;" % base64.b64encode(rng.randbytes(32)).decode()]
    lines += ["\tb=" + sig[i:i + 70] for i in range(0, len(sig), 70)]
    return lines


def block():
    target = rng.randint(MIN_SIZE, MAX_SIZE)
    lines = ["Return-Path: <bounce-%d@%s>" % (rng.randint(1, 99999), rng.choice(DOMAINS))]
    for _ in range(rng.randint(2, 6)):
        lines += received()
    lines += ["Message-ID: <%X.%d@%s>" % (rng.getrandbits(48), rng.randint(1, 999), rng.choice(DOMAINS)),
              "Date: " + date(), "From: " + person()]
    recipients = [person() for _ in range(rng.randint(1, 4))]
    lines.append("To: " + recipients[0] + ("," if len(recipients) > 1 else ""))
    lines += ["\t" + r + ("," if i < len(recipients) - 2 else "") for i, r in enumerate(recipients[1:])]
    lines += subject()
    lines += ["MIME-Version: 1.0"] + content_type()
    lines += ["X-Mailer: Microsoft Outlook Express 6.00.2800.1158", "X-Priority: 3"]
    while sum(len(l) + 2 for l in lines) < target:
        lines += rng.choice([received, filler])()
    text = "\r\n".join(lines) + "\r\n"
    return text.encode("latin-1", "replace")[:MAX_SIZE]


def main():
    with open(sys.argv[1], "wb") as out:
        for _ in range(BLOCKS):
            data = block()
            # A cut at the size limit may leave half a line; end on a whole line.
            out.write(data[:data.rfind(b"\r\n") + 2] + b".\r\n")


if __name__ == "__main__":
    main()
