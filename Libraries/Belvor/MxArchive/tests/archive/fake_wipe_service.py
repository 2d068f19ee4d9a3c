#!/usr/bin/env python3
"""A stand-in for the file-wipe service, for the client's tests.

Usage: fake_wipe_service.py SOCKET SCENARIO LOG

Listens on SOCKET (AF_UNIX, SOCK_SEQPACKET), prints "ready", serves one client and exits.
It records what it saw in LOG as JSON: the client's user id, the request's fields, whether
its digest matched and whether a descriptor came with it. SCENARIO chooses the replies:
  ok       overwrite the handed file with zeros through the descriptor, progress, final 0
  status5  final status 5 without touching the file
  garbage  one reply of an unknown kind
  short    a final reply cut after its kind
  close    no reply at all
"""
import hashlib
import json
import os
import socket
import struct
import sys

PROGRESS = b"Mx\x73\x03"
FINAL = b"Mx\x73\x02"


def main():
    path, scenario, log_path = sys.argv[1], sys.argv[2], sys.argv[3]
    server = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    server.bind(path)
    server.listen(1)
    print("ready", flush=True)
    conn, _ = server.accept()
    record = {}
    pid, uid, gid = struct.unpack("3i", conn.getsockopt(
        socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i")))
    record["client_uid"] = uid
    message, fds, _, _ = socket.recv_fds(conn, 4096, 1)
    if not message:
        record["request"] = False
    else:
        record["request"] = True
        record["kind_ok"] = message[:4] == b"Mx\x73\x01"
        payload = message[24:]
        record["digest_ok"] = hashlib.sha1(payload).digest() == message[4:24]
        version, progress, kind = struct.unpack("<HIH", payload[:8])
        record.update(version=version, progress=progress, wipe_kind=kind,
                      path=payload[8:].decode("utf-16-le").rstrip("\0"), size=len(message),
                      descriptors=len(fds))
        if scenario == "ok" and fds:
            size = os.fstat(fds[0]).st_size
            os.pwrite(fds[0], b"\0" * size, 0)
            conn.send(PROGRESS + b"\0\0\0\0" + struct.pack("<QQ", 500, 1000))
            conn.send(FINAL + struct.pack("<I", 0))
        elif scenario == "status5":
            conn.send(FINAL + struct.pack("<I", 5))
        elif scenario == "garbage":
            conn.send(b"Mx\x73\x09" + b"\0" * 12)
        elif scenario == "short":
            conn.send(FINAL)
        for fd in fds:
            os.close(fd)
    conn.close()
    with open(log_path, "w") as log:
        json.dump(record, log)


if __name__ == "__main__":
    main()
