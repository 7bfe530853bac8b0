"""Envelope addresses with line breaks, end to end: a LAN client (twlan)
submits a message to a recipient whose address holds CR LF and SMTP commands
after it, and to a good one. The next hop, a small SMTP server of this test
that records every line it gets, sees only well-formed commands and the good
recipient; the sender finds the report about the bad one in its mailbox."""
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import twharness
from test_lan_sessions import TWLAN

PEER = "127.0.0.31"
BAD = "x@remote.test>\r\nRset\r\nMail from: <forged@evil.test"
GOOD = "good@remote.test"
COMMAND = re.compile(rb"^(Helo [!-~]+|Rset|Mail from: <[!-;=?-~]*>|Rcpt to: <[!-;=?-~]*>|Data|Quit)$")


class RecordingPeer:
    """An SMTP server on PEER:25 that answers every command line with a
    positive reply and keeps every line it receives, command or text, as
    received (without its CR LF)."""

    def __init__(self):
        self.lines = []
        self.messages = 0
        self.cond = threading.Condition()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((PEER, 25))
        self.sock.listen(4)
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                self.serve(conn)

    def serve(self, conn):
        conn.settimeout(120)
        conn.sendall(b"220 recorder ready\r\n")
        data = b""
        in_text = False
        while True:
            try:
                chunk = conn.recv(65536)
            except OSError:
                return
            if not chunk:
                return
            data += chunk
            while b"\r\n" in data:
                line, data = data.split(b"\r\n", 1)
                with self.cond:
                    self.lines.append((in_text, line))
                    self.cond.notify_all()
                if in_text:
                    if line == b".":
                        in_text = False
                        with self.cond:
                            self.messages += 1
                            self.cond.notify_all()
                        conn.sendall(b"250 queued\r\n")
                    continue
                if line == b"Data":
                    in_text = True
                    conn.sendall(b"354 go ahead\r\n")
                elif line == b"Quit":
                    conn.sendall(b"221 bye\r\n")
                    return
                else:
                    conn.sendall(b"250 ok\r\n")

    def wait_message(self, timeout=120):
        deadline = time.monotonic() + timeout
        with self.cond:
            while self.messages == 0:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(left)
            return True

    def close(self):
        self.sock.close()


class LanAddresses(twharness.ServerTestCase):
    def setUp(self):
        if not TWLAN:
            self.skipTest("TW_TWLAN is not set")
        super().setUp()
        self.po.add_user("alice", "alice-pw")
        self.po.korvopo("config", "routing", "--use-dns", "0", "--use-relay", "0",
                        "--exception", "remote.test=" + PEER, "--retry-minutes", "1")
        self.files = tempfile.mkdtemp(prefix="tw-lanaddr-")
        self.addCleanup(shutil.rmtree, self.files, True)
        self.peer = RecordingPeer()
        self.addCleanup(self.peer.close)

    def twlan(self, *args):
        r = subprocess.run([TWLAN, *args], input=b"alice-pw\n", env=self.po.env, capture_output=True,
                           timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        return r.stdout

    def test_a_recipient_with_a_line_break_never_reaches_the_next_hop(self):
        server = self.start_server(extra_env={"TW_TIME_SCALE": "0.01"})
        path = os.path.join(self.files, "message")
        with open(path, "wb") as f:
            f.write(b"From: alice@mail.test\r\nSubject: two recipients\r\n\r\nhello\r\n")
        self.twlan("--user", "alice", "put", path, "alice@" + twharness.HOSTNAME, BAD + "," + GOOD)
        self.assertTrue(self.peer.wait_message(), "\n".join(server.texts()))

        commands = [line for in_text, line in self.peer.lines if not in_text]
        for line in commands:
            self.assertRegex(line, COMMAND)
        self.assertNotIn(b"forged", b"\n".join(commands))
        self.assertEqual([c for c in commands if c.startswith(b"Rcpt")], [b"Rcpt to: <good@remote.test>"])
        self.assertEqual([c for c in commands if c.startswith(b"Mail")], [b"Mail from: <alice@mail.test>"])
        text = b"\n".join(line for in_text, line in self.peer.lines if in_text)
        self.assertIn(b"hello", text)

        # The sender is told: a report in its own mailbox names the address.
        deadline = time.monotonic() + 60
        count = 0
        while count < 1 and time.monotonic() < deadline:
            count = int(self.twlan("--user", "alice", "count"))
            if count < 1:
                time.sleep(0.3)
        self.assertEqual(count, 1, "\n".join(server.texts()))
        report = self.twlan("--user", "alice", "fetch", "0")
        self.assertIn(b"Subject: Undeliverable mail", report)
        self.assertIn(b"has been undelivered: 'The address holds a line break or a NUL byte'.x@remote.test>Rset",
                      report)
        self.assertNotIn(GOOD.encode(), report.split(b"------ Original message follows")[0])


if __name__ == "__main__":
    twharness.main()
    unittest.main(verbosity=2)
