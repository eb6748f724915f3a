#!/usr/bin/env python3
"""Second opinion on recurrence sets: python-dateutil expands the same sets as our expander.

Input (the file named by the first argument): blocks separated by a line "%%"; each block is

    name
    lower bound (YYYYMMDDTHHMMSSZ)
    upper bound (YYYYMMDDTHHMMSSZ)
    the set's lines (DTSTART;TZID=..., RRULE:..., RDATE:..., EXDATE:...)

Output: one line per block, "name: " followed by the instants of the set between the bounds
(both inclusive) in UTC, ascending, separated by spaces.

Zones come from Python's zoneinfo, which, unlike our date library, reads the rule at the end of
each zone file, so years after 2037 are an independent check too. A set holds instants: dateutil
can yield one instant twice (an hourly rule gives 02:00 in a spring-forward gap, which the zone
reads as 03:00, and 03:00 itself), and such repeats are listed once.
"""

import sys
from datetime import datetime, timezone
from zoneinfo import ZoneInfo

from dateutil.rrule import rrulestr


def utc(text):
    return datetime.strptime(text, "%Y%m%dT%H%M%SZ").replace(tzinfo=timezone.utc)


def expand(lines, lower, upper):
    rules = rrulestr("\n".join(lines), forceset=True, tzids=ZoneInfo)
    found = {d.astimezone(timezone.utc) for d in rules.between(lower, upper, inc=True)}
    return [d.strftime("%Y%m%dT%H%M%SZ") for d in sorted(found)]


def main():
    with open(sys.argv[1], encoding="ascii") as f:
        blocks = f.read().split("%%\n")
    for block in blocks:
        lines = [line for line in block.split("\n") if line]
        if not lines:
            continue
        name, lower, upper, *body = lines
        print(f"{name}: {' '.join(expand(body, utc(lower), utc(upper)))}".rstrip())


if __name__ == "__main__":
    main()
