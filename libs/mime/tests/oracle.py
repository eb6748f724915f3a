#!/usr/bin/env python3
"""Second opinion on our MIME reading, from Python's standard e-mail package.

Usage:
  oracle.py MESSAGE            print the oracle's view of MESSAGE as JSON
  oracle.py --check DUMP MESSAGE
                               run our dump executable DUMP on MESSAGE too and fail on any field
                               where the two disagree, apart from the documented differences below

The JSON holds the decoded subject, the From/To/Cc addresses ({"name", "email"}) and the file names
of the attachments. Both sides follow the same flattening rules as our parser's model: groups are
flattened without their names, entries without an address are dropped, an empty display name is
no name, a repeated header counts by its last occurrence, and attached messages are not descended
into.
"""

import json
import subprocess
import sys
from email import policy
from email.message import EmailMessage
from email.parser import BytesParser

# Fields where GMime and Python legitimately read a message differently, by sample file name: why,
# and what each side reads. The check still asserts both recorded values, so a change on either side
# shows up instead of hiding behind the exception.
KNOWN_DIFFERENCES: dict[str, dict[str, dict]] = {
    "wrong-content-types.eml": {
        "attachments": {
            "why": "For a Content-Type without a slash GMime keeps the type but drops its parameters, "
                   "the name among them; Python keeps the parameters. A multipart "
                   "without boundary is an empty container to GMime (its text is preamble) but a leaf "
                   "to Python, which keeps its file name.",
            "python": ["no-subtype.img", "actually-text.pdf", "garbage.dat", "no-boundary.txt",
                       "bad-base64.txt"],
            "ours": ["no-subtype.img", "actually-text.pdf", "bad-base64.txt"],
        },
    },
    "long-folded-headers.eml": {
        "cc": {
            "why": "Python keeps the white space between two encoded words of a display name (RFC 2047 "
                   "says to drop it); the space inside the first word's text is the only one.",
            "python": [{"name": "Größenordnung  überschritten", "email": "first@example.org"},
                       {"name": None, "email": "second@example.org"}],
            "ours": [{"name": "Größenordnung überschritten", "email": "first@example.org"},
                     {"name": None, "email": "second@example.org"}],
        },
    },
    # Only the blank between two encoded words in a display name still differs: RFC 2047
    # section 6.2 says to drop it, which we do; Python keeps it.
    "encoded-words-padded-base64.eml": {
        "from": {
            "why": "Python keeps the blank between adjacent encoded words; RFC 2047 drops it",
            "python": [{"name": "Größenordnung  überschritten", "email": "limits@example.org"}],
            "ours": [{"name": "Größenordnung überschritten", "email": "limits@example.org"}],
        },
    },
}


def undeclared_utf8(text: str) -> str:
    # Python keeps undeclared 8-bit bytes of structured headers (addresses) as surrogate escapes,
    # while it reads the same bytes in Subject as UTF-8; both readers are meant to take raw header
    # bytes as UTF-8 first, so the escapes are read that way here.
    return text.encode("utf-8", "surrogateescape").decode("utf-8", "replace")


def last(message: EmailMessage, name: str):
    # A repeated header counts by its last occurrence, as in our model; message[name] is the first.
    values = message.get_all(name)
    return values[-1] if values else None


def addresses(message: EmailMessage, name: str) -> list[dict]:
    header = last(message, name)
    if header is None:
        return []
    out = []
    for group in header.groups:
        for address in group.addresses:
            if not address.addr_spec or address.addr_spec == "<>":
                continue
            out.append({"name": undeclared_utf8(address.display_name) or None,
                        "email": undeclared_utf8(address.addr_spec)})
    return out


def attachment_names(message: EmailMessage) -> list[str]:
    # Pre-order over the MIME tree of this message only: an attached message is one leaf.
    names = []
    stack = [message]
    while stack:
        part = stack.pop()
        if part.get_content_maintype() == "multipart" and part.is_multipart():
            stack.extend(reversed(part.get_payload()))
            continue
        if part is message:
            continue
        filename = part.get_filename()
        if filename is not None:
            names.append(str(filename))
    return names


def oracle(path: str) -> dict:
    with open(path, "rb") as f:
        message = BytesParser(policy=policy.default).parse(f)
    subject = last(message, "subject")
    return {
        "subject": str(subject) if subject is not None else "",
        "from": addresses(message, "from"),
        "to": addresses(message, "to"),
        "cc": addresses(message, "cc"),
        "attachments": attachment_names(message),
    }


def check(dump: str, path: str) -> int:
    expected = oracle(path)
    ours = json.loads(subprocess.run([dump, path], check=True, capture_output=True).stdout)
    skipped = KNOWN_DIFFERENCES.get(path.rsplit("/", 1)[-1], {})
    failures = 0
    for field, value in expected.items():
        if field in skipped:
            known = skipped[field]
            if value != known["python"] or ours.get(field) != known["ours"]:
                failures += 1
                print(f"{field} no longer differs as recorded ({known['why']})"
                      f"\n  python: {json.dumps(value, ensure_ascii=False)}"
                      f"\n  ours:   {json.dumps(ours.get(field), ensure_ascii=False)}")
            continue
        if ours.get(field) != value:
            failures += 1
            print(f"{field} differs\n  python: {json.dumps(value, ensure_ascii=False)}"
                  f"\n  ours:   {json.dumps(ours.get(field), ensure_ascii=False)}")
    return 1 if failures else 0


def main(argv: list[str]) -> int:
    if len(argv) == 2:
        print(json.dumps(oracle(argv[1]), ensure_ascii=False, indent=1))
        return 0
    if len(argv) == 4 and argv[1] == "--check":
        return check(argv[2], argv[3])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
