#!/usr/bin/env python3
"""A small DNS responder for the end-to-end sandbox: UDP on one loopback
address inside the case's network namespace (named in the sandbox's
/etc/resolv.conf). It answers A and AAAA questions for the names of its
zone file, NXDOMAIN for every other name, and appends each question it
receives as one JSON line to the query log.

Usage: dnsserver.py --listen ADDR:PORT --zone ZONE.json --log QUERIES.jsonl --ready FILE
  ZONE.json: {"name": {"A": ["127.0.0.1"], "AAAA": []}, ...}
"""

import argparse
import ipaddress
import json
import signal
import socket
import struct
import sys

TYPES = {1: "A", 28: "AAAA"}


def parse_question(packet):
    """(id, flags, qname, qtype, qclass, end offset of the question)."""
    ident, flags, qdcount = struct.unpack("!HHH", packet[:6])
    if qdcount != 1:
        raise ValueError("one question expected")
    labels, pos = [], 12
    for _ in range(128):  # bounded: a name has at most 127 labels
        length = packet[pos]
        pos += 1
        if length == 0:
            break
        if length & 0xC0:
            raise ValueError("compressed question name")
        labels.append(packet[pos:pos + length].decode("ascii", "replace"))
        pos += length
    qtype, qclass = struct.unpack("!HH", packet[pos:pos + 4])
    return ident, flags, ".".join(labels).lower(), qtype, qclass, pos + 4


def answer(packet, zone):
    ident, flags, name, qtype, qclass, end = parse_question(packet)
    records = zone.get(name.rstrip("."))
    rcode = 0 if records is not None else 3  # NXDOMAIN
    kind = TYPES.get(qtype)
    addresses = (records or {}).get(kind, []) if kind else []
    body = b""
    for addr in addresses:
        data = ipaddress.ip_address(addr).packed
        # name: pointer to the question's name at offset 12
        body += struct.pack("!HHHIH", 0xC00C, qtype, qclass, 60, len(data)) + data
    # QR, opcode copied, AA, RD copied, RA
    out_flags = 0x8000 | (flags & 0x7800) | 0x0400 | (flags & 0x0100) | 0x0080 | rcode
    header = struct.pack("!HHHHHH", ident, out_flags, 1, len(addresses), 0, 0)
    return header + packet[12:end] + body, name, kind or str(qtype), rcode


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", required=True)
    ap.add_argument("--zone", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--ready", required=True)
    args = ap.parse_args()
    with open(args.zone) as f:
        zone = {k.lower().rstrip("."): v for k, v in json.load(f).items()}
    host, _, port = args.listen.rpartition(":")
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((host, int(port)))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    with open(args.ready, "w") as f:
        f.write("ready\n")
    with open(args.log, "a") as log:
        while True:
            packet, peer = sock.recvfrom(4096)
            try:
                reply, name, kind, rcode = answer(packet, zone)
            except (ValueError, IndexError, struct.error):
                continue
            log.write(json.dumps({"name": name, "type": kind, "rcode": rcode}) + "\n")
            log.flush()
            sock.sendto(reply, peer)


if __name__ == "__main__":
    main()
