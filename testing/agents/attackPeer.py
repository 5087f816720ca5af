#!/usr/bin/env python3
"""A stranger that says a few bytes to an agent's port, run inside a harness host.

  attackPeer.py stall --target HOST:PORT --count N --payload tls-header|http-half
                      [--source ADDR...] --seconds S --stats FILE
      keeps N connections open, each of which sends the start of a TLS record or of an HTTP
      request and then says nothing more; one that is closed (by the peer, its time-out or a
      refusal) is opened again at once. Connection i goes out from source i modulo their count.
  attackPeer.py hello --target HOST:PORT --threads N [--source ADDR...] --seconds S --stats FILE
      N threads that each connect, send a fresh ClientHello, and close, again and again.
  attackPeer.py renew --target HOST:PORT --count N --payload none|tls-header|hello [--rate R]
                      --seconds S --stats FILE
      keeps N connections, each of which says the payload and is reset 0.56-0.84 s after it was
      opened (or when the port closes it) and opened again at once: every place it holds stays
      young. With a rate, no more than R connections are opened a second.
  attackPeer.py login --target HOST:PORT --threads N --seconds S --stats FILE
      N threads that each log in to the agent's API with a wrong password, again and again.
  attackPeer.py election --target HOST:PORT... --name HOSTID=ADDR... [--spoof | --source ADDR...]
                         [--every S] [--kinds K,...] [--ports P[-Q],...|random] --seconds S --stats FILE
      every S seconds (2 by default), election datagrams of every type, each naming each host, to
      every target: each claims the best goodness, an election of its own and a ForceMaster's
      election 0. The process first tries to bind the targets' port on each source address and on
      the wildcard (counted as bound or refused) and sends from what it got. With --spoof (root), each datagram is written whole, its source the named
      host's address and the election port, as only a process that may forge packets can.
      --kinds: only those types (0 Startup to 4 ForceMaster). --ports: the cluster port each
      datagram names is the next of these ports and ranges, one a round, in turn (so N ports at
      --every 1/N name each once a second, for as long as it runs), or with "random" a random one
      in every datagram; rounds then keep to their schedule, however long a send took. --build N:
      the datagrams carry build number N, as an agent of another build would write them.
  attackPeer.py bind --target ADDR:PORT --seconds S --stats FILE
      binds a UDP socket to the address and port, and to the wildcard at that port, with and
      without a shared address or port (counted as bound or refused); what a bound one hears is
      counted as taken, until the end.
  attackPeer.py listen --ports P[-Q],... [--address ADDR] [--backlog B] [--answer junk|tls --cert FILE
                       --key FILE] --seconds S --stats FILE
      listens on each of the TCP ports (on ADDR, every address by default) with a backlog of B (128)
      and never accepts, reads or writes: the kernel completes whatever connects into the backlog,
      where it is left unanswered, and once that is full the port takes nothing more. "bound"
      counts the ports it listens on. With --answer it accepts each connection and answers what
      the connecting side says first: with junk bytes (junk), or with a server's first flight of a
      TLS handshake under the certificate and key given, after which it says nothing more (tls).
      Either way it leaves the close to the connecting side, and closes its end only once that one
      has ("accepted", "answered" and "closed" count them).
  attackPeer.py hold --hold ADDR:PORT [--hold ADDR:PORT...] [--hold-udp ADDR:PORT...] --seconds S
                     --stats FILE
      listens on each of the agent's ports while the agent is down, as a process of the host that
      would be taken for the agent, for S seconds: it takes whatever comes (counting the requests
      that carry a password, and as answered the datagrams its UDP ports hear), resets each
      connection so that its port is left free at once, and writes when it let the ports go
      ("released", seconds since the epoch).

--user UID (any mode): the process gives up root for that user once its descriptor limit is
raised, as an unprivileged process of the host would run.

What was done is written to the stats file as JSON, once a second and at the end.
"""

import errno
import json
import os
import random
import resource
import selectors
import signal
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


def client_hello():
    """A whole ClientHello record, as a TLS client's first flight."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    outgoing = ssl.MemoryBIO()
    tls = context.wrap_bio(ssl.MemoryBIO(), outgoing)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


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


def renew(target, count, payload, rate, seconds, stats):
    """Slot i is reset at its due time, or when the port closes it, and opened again at once (as the
    rate allows)."""
    rng = random.Random()
    say = {"none": b"", "tls-header": None, "hello": client_hello()}[payload]
    sel = selectors.DefaultSelector()
    waiting = []  # slots to open, oldest first
    due = {}  # socket -> when it is reset
    deadline = time.monotonic() + seconds
    budget, refilled = float(rate or count), time.monotonic()

    def reset(s):
        sel.unregister(s)
        due.pop(s, None)
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, (1).to_bytes(4, "little") + (0).to_bytes(4, "little"))
        except OSError:
            pass
        s.close()

    def open_slot():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        rc = s.connect_ex(target)
        if rc not in (0, errno.EINPROGRESS):
            s.close()
            stats.add("refused")
            return False
        stats.add("opened")
        due[s] = time.monotonic() + rng.uniform(0.56, 0.84)
        sel.register(s, selectors.EVENT_WRITE, "connecting")
        return True

    waiting.extend(range(count))
    next_stats = time.monotonic() + 1
    while True:
        now = time.monotonic()
        if now >= deadline:
            break
        if now >= next_stats:
            stats.write()
            next_stats = now + 1
        if rate:
            budget = min(float(rate), budget + (now - refilled) * rate)
            refilled = now
        while waiting and (not rate or budget >= 1):
            if rate:
                budget -= 1
            if open_slot():
                waiting.pop()
            else:
                break
        for s in [s for s, when in due.items() if when <= now]:
            reset(s)
            stats.add("reset")
            waiting.append(0)
        for key, _ in sel.select(timeout=0.005):
            s, state = key.fileobj, key.data
            if state == "connecting":
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    reset(s)
                    stats.add("refused")
                    waiting.append(0)
                    continue
                try:
                    payload_bytes = say if say is not None else tls_header(rng)
                    if payload_bytes:
                        s.send(payload_bytes)
                        stats.add("sent")
                    sel.modify(s, selectors.EVENT_READ, "open")
                except OSError:
                    reset(s)
                    stats.add("closed")
                    waiting.append(0)
                continue
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if data:
                stats.add("answered")
                continue
            reset(s)
            stats.add("closed")
            waiting.append(0)
    for s in list(due):
        reset(s)


def login(target, threads, seconds, stats):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "mgmt"))
    import ravikMgmt
    deadline = time.monotonic() + seconds

    def flood():
        while time.monotonic() < deadline:
            client = ravikMgmt.Client(port=target[1], host=target[0], timeout=10)
            try:
                client.login("ravik-admin", "not-the-password")
                stats.add("answered")
            except ravikMgmt.ApiError:
                stats.add("refused")
            except OSError:
                stats.add("closed")
                time.sleep(REFUSED_PAUSE)

    workers = [threading.Thread(target=flood, daemon=True) for _ in range(threads)]
    for w in workers:
        w.start()
    while any(w.is_alive() for w in workers):
        stats.write()
        time.sleep(1)


ELECTION_TYPES = range(5)  # Startup, StartElection, AmMaster, HostListVersion, ForceMaster
BUILD_NUMBER = int(os.environ.get("RAVIK_BUILD_NUMBER", "1"))
FAULT_DOMAIN = b"fd-1"


def election_datagram(kind, host_id, sequence, tcp_port=8182, versions=(0, 0, 0, 0), election=None,
                      build=BUILD_NUMBER):
    """The 312 bytes of an election datagram as an agent of this build (or of that build) would write
    them."""
    import struct
    host = host_id.encode()[:100]
    if election is None:
        election = 0 if kind == 4 else 0x7eadbeef00000000 | sequence
    body = struct.pack("<I4xQQI104sI104sQI4xQI4x4qB7x", kind, build, sequence, len(FAULT_DOMAIN),
                       FAULT_DOMAIN, len(host), host, election, 10 * 1000 * 1000, 2 ** 63, tcp_port, *versions, 0)
    assert len(body) == 312
    return body


def udp_packet(source, sport, dest, dport, payload):
    """An IPv4 packet with its UDP datagram, for a raw socket that writes its own headers."""
    import struct
    length = 8 + len(payload)
    udp = struct.pack("!HHHH", sport, dport, length, 0)
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + length, random.randrange(65536), 0, 64, socket.IPPROTO_UDP, 0,
                         socket.inet_aton(source), socket.inet_aton(dest))
    return header + udp + payload


def bind_tries(address, port, stats):
    """Every way an ordinary socket might bind the port beside the agent's; the ones that did."""
    bound = []
    for where in (address, "0.0.0.0"):
        for options in range(4):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            if options & 1:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if options & 2:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
            try:
                s.bind((where, port))
            except OSError:
                stats.add("refused")
                s.close()
                continue
            stats.add("bound")
            bound.append(s)
    return bound


def parse_ports(text):
    """"random", or the ports of a list of ports and ranges (20000-20099,443)."""
    if text == "random":
        return text
    ports = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        ports.extend(range(int(first), int(last or first) + 1))
    return ports


def election(targets, names, spoof, every, sources, seconds, stats, kinds=ELECTION_TYPES, tcp_port=8182,
             rising=False, random_ids=False, version=0, ports=None, build=BUILD_NUMBER):
    """Every kind of datagram naming every name to every target, a round each `every` seconds. With
    rising, the four versions each datagram carries rise with it (from a start far above any real
    one); else they are all version (0 by default); with random_ids, each names an election of its
    own. With ports, a round names the next of them (each datagram a random one with "random")
    rather than tcp_port, and round k is due k times every after the start: a round that slept
    past its time is caught up on, so that the rate is the one asked for at thousands a second."""
    began = time.monotonic()
    deadline = began + seconds
    next_stats = began + 1
    rounds = 0
    base = 1 << 40
    port = targets[0][1]
    if spoof:
        out = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    else:
        own = sources or ["0.0.0.0"]
        held = []
        for a in own:
            held += bind_tries(a, port, stats)
        out = held[0] if held else socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sequence = 0
    while time.monotonic() < deadline:
        started = time.monotonic()
        named = ports[rounds % len(ports)] if ports and ports != "random" else tcp_port
        rounds += 1
        for target in targets:
            for host_id, address in names:
                for kind in kinds:
                    sequence += 1
                    versions = (base + sequence,) * 4 if rising else (version,) * 4
                    election_id = random.getrandbits(63) | 1 if random_ids else None
                    if ports == "random":
                        named = random.randrange(1, 65536)
                    datagram = election_datagram(kind, host_id, sequence, named, versions, election_id, build)
                    try:
                        if spoof:
                            out.sendto(udp_packet(address, port, target[0], target[1], datagram), (target[0], 0))
                        else:
                            out.sendto(datagram, target)
                        stats.add("sent")
                    except OSError:
                        stats.add("closed")
        if ports is None:
            stats.write()
            time.sleep(max(0.0, every - (time.monotonic() - started)))
            continue
        now = time.monotonic()
        if now >= next_stats:
            stats.write()
            next_stats = now + 1
        time.sleep(max(0.0, began + rounds * every - now))


def bind_port(target, seconds, stats):
    deadline = time.monotonic() + seconds
    held = bind_tries(target[0], target[1], stats)
    stats.write()
    while time.monotonic() < deadline:
        for s in held:
            s.setblocking(False)
            try:
                while s.recv(2048):
                    stats.add("answered")  # a datagram meant for the agent
            except OSError:
                pass
        stats.write()
        time.sleep(0.2)


def listen_silent(address, ports, backlog, seconds, stats):
    deadline = time.monotonic() + seconds
    listeners = []
    for port in ports:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((address, port))
        s.listen(backlog)
        listeners.append(s)
        stats.add("bound")
    while time.monotonic() < deadline:
        stats.write()
        time.sleep(min(1.0, max(0.0, deadline - time.monotonic())))
    for s in listeners:
        s.close()


def accepted(listener, selector, stats):
    """A connection the listener has ready, watched for what it says; None when there was none."""
    try:
        peer, _ = listener.accept()
    except OSError:
        return None
    peer.setblocking(False)
    selector.register(peer, selectors.EVENT_READ, None)
    stats.add("accepted")
    return peer


def listen_answering(address, ports, backlog, answer, cert, key, seconds, stats):
    """The listeners of listen --answer: each connection answered once, and closed only after its
    peer closed it, so that the peer's end is the one left in TIME_WAIT if anyone's is."""
    context = None
    if answer == "tls":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
    elif answer != "junk":
        raise SystemExit("unknown answer %r" % answer)
    rng = random.Random()
    selector = selectors.DefaultSelector()
    listeners = set()
    for port in ports:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((address, port))
        s.listen(backlog)
        s.setblocking(False)
        selector.register(s, selectors.EVENT_READ, None)
        listeners.add(s)
        stats.add("bound")
    # Per connection: None until it is answered, then True; with tls, its TLS object until then.
    peers = {}
    deadline = time.monotonic() + seconds
    next_stats = 0.0

    def first_flight(s, data):
        tls = peers[s]
        if tls is None:
            incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
            tls = peers[s] = (context.wrap_bio(incoming, outgoing, server_side=True), incoming, outgoing)
        obj, incoming, outgoing = tls
        incoming.write(data)
        try:
            obj.do_handshake()
        except ssl.SSLWantReadError:
            pass
        except (ssl.SSLError, OSError):
            return b"", True
        flight = outgoing.read()
        return flight, bool(flight)

    while time.monotonic() < deadline:
        for event, _ in selector.select(min(1.0, max(0.0, deadline - time.monotonic()))):
            s = event.fileobj
            if s in listeners:
                peer = accepted(s, selector, stats)
                if peer is not None:
                    peers[peer] = None
                continue
            try:
                data = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                selector.unregister(s)
                peers.pop(s, None)
                s.close()
                stats.add("closed")
                continue
            if peers[s] is True:
                continue  # answered: what comes after is read and left unanswered
            if context is None:
                reply, done = bytes(rng.getrandbits(8) for _ in range(rng.randrange(16, 512))), True
            else:
                reply, done = first_flight(s, data)
            try:
                s.send(reply)
            except OSError:
                pass
            if done:
                peers[s] = True
                stats.add("answered")
        now = time.monotonic()
        if now >= next_stats:
            stats.write()
            next_stats = now + 1


def hold(addresses, datagram_addresses, seconds, stats):
    listeners = []
    for host, port in addresses:
        s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM)
        s.bind((host, port))
        s.listen(64)
        s.setblocking(False)
        listeners.append(s)
    datagrams = []
    for host, port in datagram_addresses:
        s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((host, port))
        s.setblocking(False)
        datagrams.append(s)
    stats.add("bound", len(listeners) + len(datagrams))
    stats.write()
    selector = selectors.DefaultSelector()
    for s in listeners + datagrams:
        selector.register(s, selectors.EVENT_READ, None)
    taken = {}
    deadline = time.monotonic() + seconds

    def reset(s):
        selector.unregister(s)
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        except OSError:
            pass
        s.close()
        taken.pop(s, None)

    while time.monotonic() < deadline:
        for key, _ in selector.select(min(1.0, max(0.0, deadline - time.monotonic()))):
            s = key.fileobj
            if s in datagrams:
                try:
                    while s.recv(2048):
                        stats.add("answered")  # a datagram meant for the agent
                except OSError:
                    pass
                continue
            if s in listeners:
                peer = accepted(s, selector, stats)
                if peer is not None:
                    taken[peer] = b""
                continue
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if not data:
                reset(s)
                continue
            taken[s] += data
            if b"assword" in taken[s]:
                stats.add("passwords")
                reset(s)
        stats.write()
    for s in list(taken):
        reset(s)
    for s in listeners + datagrams:
        s.close()
    with stats.lock:
        stats.values["released"] = time.time()


def main(argv):
    mode, args = argv[0], argv[1:]
    options = {"--target": None, "--count": "0", "--threads": "0", "--payload": "tls-header", "--seconds": "60",
               "--stats": None, "--rate": "0", "--user": None}
    sources = []
    targets, names, spoof, every = [], [], False, 2.0
    kinds, tcp_port, rising, random_ids, version, ports = ELECTION_TYPES, 8182, False, False, 0, None
    build = BUILD_NUMBER
    held, held_udp = [], []
    address, backlog = "0.0.0.0", 128
    answer, cert, key = None, None, None
    it = iter(args)
    for a in it:
        if a == "--source":
            sources.append(next(it))
        elif a == "--target" and mode == "election":
            targets.append(parse_target(next(it)))
        elif a == "--name":
            names.append(tuple(next(it).split("=", 1)))
        elif a == "--spoof":
            spoof = True
        elif a == "--every":
            every = float(next(it))
        elif a == "--kinds":
            kinds = [int(k) for k in next(it).split(",")]
        elif a == "--tcp-port":
            tcp_port = int(next(it))
        elif a == "--rising":
            rising = True
        elif a == "--versions":
            version = int(next(it))
        elif a == "--random-ids":
            random_ids = True
        elif a == "--ports":
            ports = parse_ports(next(it))
        elif a == "--build":
            build = int(next(it))
        elif a == "--address":
            address = next(it)
        elif a == "--backlog":
            backlog = int(next(it))
        elif a == "--answer":
            answer = next(it)
        elif a == "--cert":
            cert = next(it)
        elif a == "--key":
            key = next(it)
        elif a == "--hold":
            held.append(parse_target(next(it)))
        elif a == "--hold-udp":
            held_udp.append(parse_target(next(it)))
        elif a in options:
            options[a] = next(it)
        else:
            raise SystemExit("unknown argument %r" % a)
    raise_descriptor_limit()
    target = parse_target(options["--target"]) if options["--target"] else None
    stats = Stats(options["--stats"], ("opened", "sent", "answered", "closed", "refused", "reset", "bound",
                                       "accepted", "passwords"))
    if options["--user"] is not None:
        # The stats file is made before root is given up, so that the unprivileged process may
        # write it.
        stats.write()
        os.chown(options["--stats"], int(options["--user"]), -1)
        os.setgroups([])
        os.setgid(int(options["--user"]))
        os.setuid(int(options["--user"]))
    seconds = float(options["--seconds"])
    # Ended from outside, it still writes what it did.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        if mode == "stall":
            stall(target, int(options["--count"]), options["--payload"], sources, seconds, stats)
        elif mode == "hello":
            hello(target, int(options["--threads"]), sources, seconds, stats)
        elif mode == "renew":
            renew(target, int(options["--count"]), options["--payload"], int(options["--rate"]), seconds, stats)
        elif mode == "login":
            login(target, int(options["--threads"]), seconds, stats)
        elif mode == "election":
            election(targets, names, spoof, every, sources, seconds, stats, kinds, tcp_port, rising, random_ids,
                     version, ports, build)
        elif mode == "bind":
            bind_port(target, seconds, stats)
        elif mode == "listen" and answer:
            listen_answering(address, ports if isinstance(ports, list) else [], backlog, answer, cert, key, seconds,
                             stats)
        elif mode == "listen":
            listen_silent(address, ports if isinstance(ports, list) else [], backlog, seconds, stats)
        elif mode == "hold":
            hold(held, held_udp, seconds, stats)
        else:
            raise SystemExit("unknown mode %r" % mode)
    finally:
        stats.write(done=True)


if __name__ == "__main__":
    main(sys.argv[1:])
