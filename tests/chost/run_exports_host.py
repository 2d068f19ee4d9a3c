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

        for p in problems:
            print(p)
        return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
