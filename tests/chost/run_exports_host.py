#!/usr/bin/env python3
"""Runs the C host of the engine's exports in a fresh scratch folder and checks the JSON texts
it read through the exports with python's own json parser.

    run_exports_host.py <host program>
"""
import json
import os
import subprocess
import sys
import tempfile
import zipfile


def load(folder, name):
    with open(os.path.join(folder, name), "rb") as f:
        return json.loads(f.read().decode("utf-16-le"))


def main():
    host = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="exports-host-") as scratch:
        scratch = os.path.realpath(scratch)
        run = subprocess.run([host, scratch], capture_output=True, text=True, timeout=300)
        sys.stdout.write(run.stdout)
        sys.stderr.write(run.stderr)
        if run.returncode != 0:
            print(f"host failed with status {run.returncode}")
            return 1

        problems = []
        for name in ("notifications-ok.json", "notifications-missing.json", "notifications-cleared.json"):
            doc = load(scratch, name)
            if list(doc) != ["notifications"] or not isinstance(doc["notifications"], list):
                problems.append(f"{name}: not an object with one notifications array: {doc}")
                continue
            for note in doc["notifications"]:
                members = set(note)
                if not {"type", "message"} <= members or not members <= {"type", "message", "more"}:
                    problems.append(f"{name}: unexpected members {sorted(members)}")
                if "more" in note and note["more"] == "":
                    problems.append(f"{name}: empty \"more\" present")

        missing = load(scratch, "notifications-missing.json")["notifications"]
        if not any(n["type"] == "ERROR" and n["message"] == "One or more pair folder missing" for n in missing):
            problems.append(f"no missing-folder notification in {missing}")
        if load(scratch, "notifications-cleared.json") != {"notifications": []}:
            problems.append("the cleared list is not empty")
        if not os.path.isfile(os.path.join(scratch, "log", "syncpair.log")):
            problems.append("no log file in the log folder")

        if load(scratch, "quarantine-empty.json") != {"quarantined": []}:
            problems.append("the empty quarantine is not an empty list")
        members = ["record_file", "errorid", "message", "timestamp", "quarantine_path"]
        quar = os.path.join(scratch, "state", "quar")
        two = load(scratch, "quarantine-two.json")
        entries = two.get("quarantined", [])
        if list(two) != ["quarantined"] or len(entries) != 2:
            problems.append(f"quarantine: not two records: {two}")
        else:
            first, second = entries
            if list(first) != members + ["more"] or list(second) != members:
                problems.append(f"quarantine: members out of order: {list(first)}, {list(second)}")
            if first["record_file"] != os.path.join(quar, "0123456789abcdef0123456789abcdef.txt"):
                problems.append(f"quarantine: records not in name order: {entries}")
            if first["more"] != {"assetinfo": "asset-1:1"}:
                problems.append(f"quarantine: \"more\" is not the object: {first['more']!r}")
            if first["quarantine_path"] != os.path.join(scratch, "enc", 'say "hi" \\ there.ostrel'):
                problems.append(f"quarantine: path not kept: {first['quarantine_path']!r}")
            if (second["errorid"], second["message"], second["timestamp"]) != ("path-issue", "Path too long", "1700000001"):
                problems.append(f"quarantine: fields not kept: {second}")
        one = load(scratch, "quarantine-one.json").get("quarantined", [])
        if [e.get("errorid") for e in one] != ["path-issue"]:
            problems.append(f"quarantine: the cleared record is still listed: {one}")

        # The container the host encrypted and whose metadata it replaced: "Content"
        # encrypted, the metadata member in the clear with the new text.
        with zipfile.ZipFile(os.path.join(scratch, "containers", "doc.ostrel")) as z:
            zipped = sorted(z.infolist(), key=lambda i: i.filename)
            if [m.filename for m in zipped] != ["Content", "__OSTASSET_.json"]:
                problems.append(f"container members {[m.filename for m in zipped]}")
            elif not zipped[0].flag_bits & 1 or zipped[1].flag_bits & 1:
                problems.append("Content must be encrypted and the metadata member not")
            elif json.loads(z.read("__OSTASSET_.json"))["assets"][1] != {"asset-2:1": "newer"}:
                problems.append("the metadata member was not replaced")

        for p in problems:
            print(p)
        return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
