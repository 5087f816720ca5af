#!/usr/bin/env python3
"""A stranger that says a few bytes to an agent's port, run inside a harness host.

  attackPeer.py stall --target HOST:PORT --count N --payload tls-header|http-half
                      [--source ADDR...] --seconds S --stats FILE
      keeps N connections open, each of which sends the start of a TLS record or of an HTTP
      request and then says nothing more; one that is closed (by the peer, its time-out or a
      refusal) is opened again at once. Connection i goes out from source i modulo their count.
  attackPeer.py hello --target HOST:PORT --threads N [--source ADDR...] --seconds S --stats FILE
      N threads that each connect, send a fresh ClientHello, and close, again and again.

What was done is written to the stats file as JSON, once a second and at the end.
"""

import errno
import json
import os
import random
import resource
import selectors
import socket
import ssl
import sys
import threading
import time

# A connection refused (the port is gone: an agent restarting, or ended) is tried again this much
# later rather than in a busy loop.
REFUSED_PAUSE = 0.05


def tls_header(rng):
    """The first bytes of a handshake record: its 5-byte header, with a version and a length that
    vary, sometimes followed by the first bytes of the handshake it announces."""
    version = rng.choice((b"\x03\x01", b"\x03\x03", b"\x03\x02"))
    length = rng.choice((0x200, 0x4000, rng.randrange(0x30, 0x4000)))
    header = b"\x16" + version + length.to_bytes(2, "big")
    if rng.random() < 0.25:
        header += b"\x01" + (length - 4).to_bytes(3, "big") + b"\x03\x03"
    return header


def http_half(rng):
    """An API request that stops before it is whole: in its request line, in its headers, or in
    a body shorter than it announced."""
    head = "POST /ravik HTTP/1.1\r\nHost: 127.0.0.1:9089\r\nContent-Type: text/xml; charset=utf-8\r\n"
    choice = rng.randrange(3)
    if choice == 0:
        return b"POST /ravik HTT"
    if choice == 1:
        return head.encode()
    body = '<?xml version="1.0" encoding="UTF-8"?>\n<soapenv:Envelope'
    return (head + "SOAPAction: \"urn:vask/1.0\"\r\nContent-Length: %d\r\n\r\n%s"
            % (rng.randrange(1024, 65536), body)).encode()


PAYLOADS = {"tls-header": tls_header, "http-half": http_half}


class Stats:
    def __init__(self, path, fields):
        self.path = path
        self.lock = threading.Lock()
        self.values = dict.fromkeys(fields, 0)
        self.started = time.time()

    def add(self, field, n=1):
        with self.lock:
            self.values[field] += n

    def write(self, done=False):
        with self.lock:
            values = dict(self.values, seconds=round(time.time() - self.started, 1), done=done)
        tmp = self.path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(values, f)
        os.replace(tmp, self.path)


def parse_target(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def stall(target, count, payload, sources, seconds, stats):
    """Slot i always goes out from sources[i % len(sources)]."""
    rng = random.Random()
    make = PAYLOADS[payload]
    sel = selectors.DefaultSelector()
    later = []  # (when, slot) of refused slots that open again
    deadline = time.monotonic() + seconds

    def open_slot(slot):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            if sources:
                s.bind((sources[slot % len(sources)], 0))
            rc = s.connect_ex(target)
        except OSError as e:
            rc = e.errno
        if rc not in (0, errno.EINPROGRESS):
            s.close()
            stats.add("refused")
            later.append((time.monotonic() + REFUSED_PAUSE, slot))
            return
        stats.add("opened")
        sel.register(s, selectors.EVENT_WRITE, (slot, "connecting"))

    for slot in range(count):
        open_slot(slot)
    next_stats = time.monotonic() + 1
    while True:
        now = time.monotonic()
        if now >= deadline:
            break
        if now >= next_stats:
            stats.write()
            next_stats = now + 1
        due = [slot for when, slot in later if when <= now]
        later[:] = [(when, slot) for when, slot in later if when > now]
        for slot in due:
            open_slot(slot)
        for key, _ in sel.select(timeout=0.02):
            s, (slot, state) = key.fileobj, key.data
            if state == "connecting":
                error = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if error != 0:
                    sel.unregister(s)
                    s.close()
                    stats.add("refused")
                    later.append((time.monotonic() + REFUSED_PAUSE, slot))
                    continue
                try:
                    s.send(make(rng))
                    stats.add("sent")
                    sel.modify(s, selectors.EVENT_READ, (slot, "stalled"))
                except OSError:
                    sel.unregister(s)
                    s.close()
                    stats.add("closed")
                    open_slot(slot)
                continue
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if data:
                stats.add("answered")
                continue
            # Closed by the port: it comes back at once.
            sel.unregister(s)
            s.close()
            stats.add("closed")
            open_slot(slot)
    for key in list(sel.get_map().values()):
        key.fileobj.close()


def hello(target, threads, sources, seconds, stats):
    deadline = time.monotonic() + seconds
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE

    def flood(index):
        n = 0
        while time.monotonic() < deadline:
            source = sources[(index + n * threads) % len(sources)] if sources else None
            n += 1
            try:
                s = socket.create_connection(target, timeout=2, source_address=(source, 0) if source else None)
            except OSError:
                stats.add("refused")
                time.sleep(REFUSED_PAUSE)
                continue
            stats.add("opened")
            try:
                wrapped = context.wrap_socket(s, do_handshake_on_connect=False)
                wrapped.setblocking(False)
                try:
                    wrapped.do_handshake()
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                    pass
                stats.add("sent")
                wrapped.close()
            except (OSError, ssl.SSLError):
                stats.add("closed")
                s.close()

    workers = [threading.Thread(target=flood, args=(i,), daemon=True) for i in range(threads)]
    for w in workers:
        w.start()
    while any(w.is_alive() for w in workers):
        stats.write()
        time.sleep(1)


def main(argv):
    mode, args = argv[0], argv[1:]
    options = {"--target": None, "--count": "0", "--threads": "0", "--payload": "tls-header", "--seconds": "60",
               "--stats": None}
    sources = []
    it = iter(args)
    for a in it:
        if a == "--source":
            sources.append(next(it))
        elif a in options:
            options[a] = next(it)
        else:
            raise SystemExit("unknown argument %r" % a)
    raise_descriptor_limit()
    target = parse_target(options["--target"])
    stats = Stats(options["--stats"], ("opened", "sent", "answered", "closed", "refused"))
    seconds = float(options["--seconds"])
    if mode == "stall":
        stall(target, int(options["--count"]), options["--payload"], sources, seconds, stats)
    elif mode == "hello":
        hello(target, int(options["--threads"]), sources, seconds, stats)
    else:
        raise SystemExit("unknown mode %r" % mode)
    stats.write(done=True)


if __name__ == "__main__":
    main(sys.argv[1:])
