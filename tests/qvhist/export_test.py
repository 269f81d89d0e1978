#!/usr/bin/env python3
"""qvhist export, parsed back with the csv and json modules and compared field by field
with qvhist dump, on a history with code-page-437 names, missing comments, freed records
and repeated events.

Usage: export_test.py QVHIST
"""
import csv
import io
import json
import subprocess
import sys
import tempfile

QVHIST = sys.argv[1]
LINES = 10


def run(*args):
    result = subprocess.run([QVHIST, *args], capture_output=True, check=False)
    if result.returncode != 0:
        sys.exit(f"qvhist {' '.join(args)}: status {result.returncode}: {result.stderr!r}")
    return result.stdout


def fail(message):
    sys.exit("FAIL: " + message)


def dump_rows(directory, table):
    """The live records of a table as dump prints them: {address: fields}."""
    text = run("dump", directory, "HIST.LOG", "--table", str(table)).decode("utf-8")
    lines = text.splitlines()
    records = {}
    last = None
    for line in lines[2:]:  # the file line and the heading line
        if line.startswith(" " * 10) and line[12:14] == "| ":
            records[last]["lines"][int(line[10:12]) - 1] = line[14:]
            continue
        address = int(line[0:8])
        if line[10:].startswith("freed, next "):
            last = None
            continue
        fields = {"log_date": line[10:18], "log_time": line[20:26],
                  "file_name": line[28:36].rstrip(), "file_ext": line[38:41].rstrip()}
        if table == 0:
            fields["change_type"] = line[43:46].rstrip()
            fields["path"] = line[48:]
        else:
            fields["path"] = line[43:]
            fields["lines"] = [""] * LINES
        records[address] = fields
        last = address
    return records


def key(fields):
    return tuple(fields[f] for f in ("path", "file_name", "file_ext", "log_date", "log_time"))


def expected_match(m, c, k, event_keys, comment_keys):
    """How a row of the event m, or of the comment c alone, with the key k must be marked:
    the first record of a key joins, later ones are duplicates."""
    if m is not None:
        if event_keys[k] != m:
            return "duplicate event"
        return "event and comment" if k in comment_keys else "event without comment"
    if comment_keys[k] != c:
        return "duplicate comment"
    return "comment without event" if k not in event_keys else "joined with its event"


def csv_rows(directory):
    raw = run("export", directory, "HIST.LOG", "--format=csv")
    if not raw.endswith(b"\r\n") or b"\n" in raw.replace(b"\r\n", b""):
        fail("CSV records must end with CRLF")
    rows = list(csv.DictReader(io.StringIO(raw.decode("utf-8"), newline="")))
    for row in rows:
        for name in ("main_record", "comment_record"):
            row[name] = int(row[name]) if row[name] else None
        if row["main_record"] is None:
            row["change_type"] = None
        lines = [row.pop(f"line_{k}") for k in range(1, LINES + 1)]
        row["comment_lines"] = lines if row["comment_record"] is not None else None
    return rows


def json_rows(directory):
    raw = run("export", directory, "HIST.LOG", "--format", "json").decode("utf-8")
    return [json.loads(line) for line in raw.splitlines()]


def main():
    with tempfile.TemporaryDirectory() as directory:
        run("make", directory, "--events", "900", "--seed", "11", "--high-bytes",
            "--missing-comments", "60", "--freed", "25", "--dup-main", "8")
        events = dump_rows(directory, 0)
        comments = dump_rows(directory, 1)
        rows = csv_rows(directory)
        if rows != json_rows(directory):
            fail("CSV and JSON exports differ")

        event_keys, comment_keys = {}, {}
        for address in sorted(events):
            event_keys.setdefault(key(events[address]), address)
        for address in sorted(comments):
            comment_keys.setdefault(key(comments[address]), address)

        seen_events, seen_comments, kinds = [], [], {}
        for row in rows:
            kinds[row["match"]] = kinds.get(row["match"], 0) + 1
            m, c = row["main_record"], row["comment_record"]
            record = events[m] if m is not None else comments[c]
            for field in ("log_date", "log_time", "file_name", "file_ext", "path"):
                if row[field] != record[field]:
                    fail(f"{row['match']} {m}/{c}: {field} {row[field]!r} != {record[field]!r}")
            if m is not None:
                seen_events.append(m)
                if row["change_type"] != events[m]["change_type"]:
                    fail(f"event {m}: change type")
            if c is not None:
                seen_comments.append(c)
                if row["comment_lines"] != comments[c]["lines"]:
                    fail(f"comment {c}: lines {row['comment_lines']} != {comments[c]['lines']}")
            k = key(record)
            if row["match"] != expected_match(m, c, k, event_keys, comment_keys):
                fail(f"row {m}/{c} is wrongly marked {row['match']!r}")
            if row["match"] == "event and comment" and c != comment_keys[k]:
                fail(f"event {m} is joined with comment {c}, not {comment_keys[k]}")
            if m is not None and row["match"] != "event and comment" and c is not None:
                fail(f"event {m} should have no comment")

        if sorted(seen_events) != sorted(events) or sorted(seen_comments) != sorted(comments):
            fail("every live record must be exported exactly once")
        for kind in ("event and comment", "event without comment", "comment without event",
                     "duplicate event"):
            if not kinds.get(kind):
                fail(f"the history should give rows of {kind!r}: {kinds}")
        texts = [r[f] for r in rows for f in ("file_name", "path")]
        if not any(ch in t for t in texts for ch in "ÄÉÑÜ"):
            fail("code-page-437 letters should come out in UTF-8")
        if not any("," in line for r in rows for line in r["comment_lines"] or []):
            fail("a comment line with a comma should have been quoted and read back")
    print(f"ok: {len(rows)} rows, {kinds}")


main()
