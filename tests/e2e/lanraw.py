"""A raw client of the LAN transport over UDP, for the end-to-end tests and
the attack benchmarks (bench/outsider.py): it writes the mailslot envelope
and the blocks itself, under any computer name it likes, from the address
its socket is bound to -- what anyone on the network can do, since nothing
authenticates a datagram.

Datagrams between computers: version 1, the sender's computer name (length
byte, bytes), the target mailslot path after "mailslot\\" (length byte,
bytes), then the block: four little-endian 16-bit fields (seq, firstSeq,
length, flag) and the payload. A session message is a 32-bit code and its
payload."""
import select
import socket
import struct
import time

CONNECT, END, READY, NO_USER, BAD_PASSWORD, REJECT = 2, 3, 7, 8, 9, 10
LEN_ACK, LEN_PROBE, FLAG_LAST = 0xFFFF, 0xFFFE, 0xFFFF
NAMES = {READY: "READY", NO_USER: "NO_USER", BAD_PASSWORD: "BAD_PASSWORD", REJECT: "REJECT", END: "END"}


def split(name):
    """A session name as a mailslot path: a backslash after every 8
    characters when more follow."""
    return "\\".join(name[i:i + 8] for i in range(0, len(name), 8))


class Block:
    def __init__(self, sender, path, seq, first, length, flag, payload):
        self.sender, self.path = sender, path
        self.seq, self.first, self.length, self.flag = seq, first, length, flag
        self.payload = payload

    @property
    def code(self):
        """The session message's code, for a one-block message."""
        return struct.unpack_from("<I", self.payload)[0] if len(self.payload) >= 4 else None

    @property
    def session(self):
        """The session name the block is for ("&tw\\<dir>\\<split name>")."""
        parts = self.path.split("\\")
        return "".join(parts[2:]) if len(parts) > 2 else ""

    @property
    def is_data(self):
        return self.length not in (LEN_ACK, LEN_PROBE)


class Outsider:
    """One UDP socket bound to `bind`, talking to the server's mailslot port."""

    def __init__(self, server="127.0.0.1", port=3138, bind="127.0.0.2"):
        self.server = (server, port)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.sock.bind((bind, 0))
        self.seq = 0
        self.sent_bytes = 0

    def close(self):
        self.sock.close()

    def _send(self, computer, path, header, payload=b""):
        c, p = computer.encode(), path.encode()
        datagram = bytes([1, len(c)]) + c + bytes([len(p)]) + p + struct.pack("<4H", *header) + payload
        self.sock.sendto(datagram, self.server)
        self.sent_bytes += len(datagram)
        return len(datagram)

    def connect(self, computer, session, rest=""):
        """A "Connect" request to the dispatcher, as one datagram; its size."""
        text = f"Connect {computer} {session}" + (f" {rest}" if rest else "")
        payload = struct.pack("<I", CONNECT) + text.encode() + b"\0"
        self.seq = (self.seq + 1) & 0xFFFF
        return self._send(computer, "&tw&dsp", (self.seq, self.seq, 8 + len(payload), FLAG_LAST), payload)

    def ack(self, computer, block):
        """Acknowledges a data block or a probe of a session."""
        self._send(computer, "&tw\\" + computer + "\\" + split(block.session), (LEN_ACK, LEN_ACK, LEN_ACK, block.seq))

    def session_path(self, computer, session):
        return "&tw\\" + computer + "\\" + split(session)

    def probe(self, computer, session):
        """A probe to the server's end of a session."""
        self._send(computer, self.session_path(computer, session), (0x4242, 0xFFFF, LEN_PROBE, 0xFFFF))

    def message(self, computer, session, code, payload=b""):
        """A one-block session message (a code and its payload) to the
        server's end of a session, unacknowledged."""
        data = struct.pack("<I", code) + payload
        self.seq = (self.seq + 1) & 0xFFFF
        self._send(computer, self.session_path(computer, session), (self.seq, self.seq, 8 + len(data), FLAG_LAST), data)

    def receive(self, timeout):
        """The next datagram from the server as a Block, or None by the
        timeout (seconds)."""
        ready, _, _ = select.select([self.sock], [], [], max(0, timeout))
        if not ready:
            return None
        data, _ = self.sock.recvfrom(4096)
        if len(data) < 3 or data[0] != 1:
            return None
        n = data[1]
        sender = data[2:2 + n].decode("latin-1")
        m = data[2 + n]
        path = data[3 + n:3 + n + m].decode("latin-1")
        block = data[3 + n + m:]
        if len(block) < 8:
            return None
        seq, first, length, flag = struct.unpack_from("<4H", block)
        return Block(sender, path, seq, first, length, flag, block[8:])

    def blocks(self, seconds):
        """Every datagram that comes within the time."""
        out, deadline = [], time.monotonic() + seconds
        while True:
            b = self.receive(deadline - time.monotonic())
            if b is None:
                return out
            out.append(b)

    def answer(self, computer, session, timeout=10, hold=True):
        """The first answer (READY, NO_USER, BAD_PASSWORD, REJECT) to a
        request for the session; None when none came. A READY is
        acknowledged (the session is held) unless hold is false. Blocks for
        other sessions are acknowledged when they are data or probes, so
        the sessions already held stay."""
        deadline = time.monotonic() + timeout
        while True:
            b = self.receive(deadline - time.monotonic())
            if b is None:
                return None
            if b.length == LEN_ACK:
                continue
            mine = b.session == session and b.path.split("\\")[1:2] == [computer]
            if mine and b.is_data and b.code in (READY, NO_USER, BAD_PASSWORD, REJECT):
                if b.code == READY and hold:
                    self.ack(computer, b)
                return b.code
            owner = b.path.split("\\")[1] if "\\" in b.path else ""
            if b.length == LEN_PROBE or (b.is_data and b.code == READY):
                self.ack(owner, b)


def flood(kind, addresses, rate, server=("127.0.0.1", 3138), first="127.0.3.10", seconds=None, counter=None):
    """Sends requests from `addresses` sockets, each bound to an address of
    its own (counting up from `first`), `rate` a second each, until killed
    or `seconds` have passed. kind "setup": new profile sessions
    ("&tw&cp&pr.N", a new N each time) under a forged name per address,
    never acknowledged; "password": "Connect GUESSk alice wrongN". What
    comes back is not read: the sources might as well be forged. counter:
    a list whose first item counts the requests sent."""
    import ipaddress
    counter = counter if counter is not None else [0]
    outsiders, address = [], ipaddress.IPv4Address(first)
    while len(outsiders) < addresses:
        if str(address).split(".")[3] not in ("0", "255"):
            outsiders.append(Outsider(server=server[0], port=server[1], bind=str(address)))
        address += 1
    tick = 0.01
    start = next_at = time.monotonic()
    owed = 0.0
    try:
        while seconds is None or time.monotonic() - start < seconds:
            owed += rate * tick
            while owed >= 1:
                owed -= 1
                for k, o in enumerate(outsiders):
                    n = counter[0]
                    if kind == "setup":
                        o.connect("FORGED%d" % k, "&tw&cp&pr.%d" % n)
                    else:
                        o.connect("GUESS%d" % k, "alice", "wrong%d" % n)
                    counter[0] = n + 1
            next_at += tick
            time.sleep(max(0, next_at - time.monotonic()))
    finally:
        for o in outsiders:
            o.close()
    return counter[0]


if __name__ == "__main__":
    import argparse
    import signal
    import sys
    ap = argparse.ArgumentParser(description="A flood of LAN requests from many addresses (see flood()).")
    ap.add_argument("kind", choices=("setup", "password"))
    ap.add_argument("--addresses", type=int, default=12)
    ap.add_argument("--rate", type=float, default=200, help="requests a second per address")
    ap.add_argument("--server", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=3138)
    ap.add_argument("--first", default="127.0.3.10", help="the first address the requests come from")
    ap.add_argument("--seconds", type=float)
    args = ap.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    sent = [0]
    try:
        flood(args.kind, args.addresses, args.rate, (args.server, args.port), args.first, args.seconds, sent)
    finally:
        print("sent", sent[0], flush=True)
