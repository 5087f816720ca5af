#!/usr/bin/env python3
"""Prints one line for every ICMP echo request that reaches this host (run inside a harness host).

The agent's isolation pinger names itself in the payload ("isolationAddress"), so the line tells
its pings from those the master sends to follow a slave: "isolation ping from ADDRESS" or
"other ping from ADDRESS". The kernel still answers every request.
"""

import socket
import sys

ECHO_REQUEST = 8


def main():
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    print("watching", flush=True)
    while True:
        packet, (source, _) = s.recvfrom(65535)
        header = (packet[0] & 0x0F) * 4
        if len(packet) <= header or packet[header] != ECHO_REQUEST:
            continue
        kind = "isolation" if b"isolationAddress" in packet[header:] else "other"
        print("%s ping from %s" % (kind, source), flush=True)


if __name__ == "__main__":
    sys.exit(main())
