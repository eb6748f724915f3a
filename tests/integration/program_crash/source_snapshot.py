#!/usr/bin/env python3
"""Prints what an IMAP mailbox holds, one sorted line per folder and per message, reading it the way
that changes nothing: every folder is opened with EXAMINE and message data is fetched with
BODY.PEEK, so that two snapshots differ only when something else changed the mailbox.

    source_snapshot.py <host> <port> <user> <password> <CA file>

Lines: "folder <name> attributes <...> uidvalidity <n> uidnext <n> exists <n> recent <n>" and
"message <folder> <uid> flags <sorted flags> size <bytes> sha256 <digest of the bytes>".
"""
import hashlib
import imaplib
import re
import ssl
import sys


def main():
    host, port, user, password, ca = sys.argv[1:6]
    context = ssl.create_default_context(cafile=ca)
    imap = imaplib.IMAP4_SSL(host, int(port), ssl_context=context)
    imap.login(user, password)
    status, listed = imap.list('""', '"*"')
    if status != "OK":
        raise SystemExit("LIST failed")
    lines = []
    for entry in listed:
        match = re.match(rb'\(([^)]*)\) (?:"[^"]*"|NIL) (.*)$', entry)
        attributes = " ".join(sorted(match.group(1).decode().split()))
        name = match.group(2).decode()
        quoted = name if name.startswith('"') else '"' + name + '"'
        status, _ = imap.select(quoted, readonly=True)
        if status != "OK":
            raise SystemExit("EXAMINE failed: " + name)
        uidvalidity = imap.untagged_responses.get("UIDVALIDITY", [b"?"])[-1].decode()
        uidnext = imap.untagged_responses.get("UIDNEXT", [b"?"])[-1].decode()
        exists = imap.untagged_responses.get("EXISTS", [b"0"])[-1].decode()
        recent = imap.untagged_responses.get("RECENT", [b"0"])[-1].decode()
        lines.append(f"folder {name.strip(chr(34))} attributes ({attributes}) uidvalidity {uidvalidity} "
                     f"uidnext {uidnext} exists {exists} recent {recent}")
        if exists != "0":
            status, fetched = imap.fetch("1:*", "(UID FLAGS BODY.PEEK[])")
            if status != "OK":
                raise SystemExit("FETCH failed: " + name)
            for part in fetched:
                if not isinstance(part, tuple):
                    continue
                head, body = part
                uid = re.search(rb"UID (\d+)", head).group(1).decode()
                flags = " ".join(sorted(re.search(rb"FLAGS \(([^)]*)\)", head).group(1).decode().split()))
                lines.append(f"message {name.strip(chr(34))} {uid} flags ({flags}) size {len(body)} "
                             f"sha256 {hashlib.sha256(body).hexdigest()}")
    imap.logout()
    for line in sorted(lines):
        print(line)


if __name__ == "__main__":
    main()
