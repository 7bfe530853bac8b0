"""The stop against peers that stopped half-way: a TW client that sent part
of a command or of an object and waits, a POP3 client that asked for a large
message and reads nothing, a LAN client that stopped acknowledging. None of
them holds up SIGTERM: the server ends within a few seconds, status 0, with
no error in its log."""
import os
import poplib
import signal
import socket
import struct
import subprocess
import time

import lanraw
import twharness

ADDR = twharness.ADDRESS


def tcp_queues(sock, server_side=True):
    """(tx_queue, rx_queue) of one end of a connection as the kernel shows
    it in /proc/net/tcp: the server's end (peer of sock) or sock's own."""
    own, peer = sock.getsockname(), sock.getpeername()

    def key(address):
        host, port = address
        packed = struct.unpack("<I", socket.inet_aton(host))[0]
        return f"{packed:08X}:{port:04X}"
    local, remote = (key(peer), key(own)) if server_side else (key(own), key(peer))
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            if fields[1] == local and fields[2] == remote:
                tx, rx = fields[4].split(":")
                return int(tx, 16), int(rx, 16)
    return None


def wait_until(condition, what, timeout=60):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: not within {timeout} s")
        time.sleep(0.02)


def tw_frame(text):
    data = text.encode()
    return bytes([len(data)]) + data


def tw_read(sock):
    """One TW string reply (short ones: a length byte and the text)."""
    n = sock.recv(1)[0]
    data = b""
    while len(data) < n:
        data += sock.recv(n - len(data))
    return data.decode()


class StalledPeers(twharness.ServerTestCase):
    def setUp(self):
        super().setUp()
        self.po.enable_log()
        self.po.add_user("alice", "alice-pw")
        self.po.add_user("bob", "bob-pw")

    def tw(self):
        s = socket.create_connection((ADDR, 3110), timeout=30)
        self.addCleanup(s.close)
        self.assertEqual(tw_read(s), "OK Ready")
        return s

    def stop_quickly(self, server):
        """SIGTERM; the server must end within 5 s, status 0, its log
        without an error."""
        start = time.monotonic()
        rc = server.stop(signal.SIGTERM, timeout=150)
        took = time.monotonic() - start
        self.assertEqual(rc, 0, "\n".join(server.lines[-20:] + server.errors))
        self.assertLess(took, 5, f"SIGTERM took {took:.1f} s")
        errors = [line for line in self.po.read_log().splitlines() if " ER > " in line]
        self.assertEqual(errors, [])
        return took

    def test_a_tw_peer_stalled_mid_command_does_not_hold_up_sigterm(self):
        server = self.start_server()
        twharness.wait_listening(3110)
        s = self.tw()
        s.sendall(b"\x10abc")  # 4 bytes of a 16-byte command
        # The session has taken them in and waits in its read for the rest.
        wait_until(lambda: tcp_queues(s) == (0, 0), "the server reads the 4 bytes")
        took = self.stop_quickly(server)
        print(f"SIGTERM with a TW peer stalled mid-command: {took:.1f} s")

    def test_peers_stalled_mid_object_reply_or_acknowledgement_do_not_hold_up_sigterm(self):
        tool = os.path.join(os.path.dirname(os.environ["TW_KORVOSERVER"]), "twputmail")
        big = b"Subject: big\r\n\r\n" + b"x" * 998 + b"\r\n"
        put = subprocess.run([tool, "alice"], input=big * 16384, env=self.po.env, capture_output=True, timeout=120)
        self.assertEqual(put.returncode, 0, put.stderr)
        server = self.start_server()
        twharness.wait_listening(3110)
        twharness.wait_listening(110)

        # TW: the administrator creates a user and stops inside the
        # distinguished name's object.
        admin = self.tw()
        for command, reply in (("logon admin admin-secret", "OK Logon Ok"),
                               ("SwitchAdminToCpl", "OK SwitchAdminToCpl Ok"),
                               ("CreateUser ivy i\nIvy", "OK ...")):
            admin.sendall(tw_frame(command))
            self.assertEqual(tw_read(admin), reply)
        admin.sendall(b"\x01\x00\x00")
        wait_until(lambda: tcp_queues(admin) == (0, 0), "the server reads the object's start")

        # POP3: a 16 MB message asked for and never read.
        pop3 = poplib.POP3(ADDR, 110, timeout=30)
        self.addCleanup(pop3.close)
        pop3.user("alice")
        pop3.pass_("alice-pw")
        pop3.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        pop3.sock.sendall(b"RETR 1\r\n")
        wait_until(lambda: (tcp_queues(pop3.sock) or (0, 0))[0] > 0, "the server's sends back up")

        # LAN: a user session's peer asks for its count, then acknowledges
        # nothing more, so the answer waits for its acknowledgement.
        lan = lanraw.Outsider(bind="127.0.0.2")
        self.addCleanup(lan.close)
        lan.connect("CLIENTC", "bob", "bob-pw")
        self.assertEqual(lan.answer("CLIENTC", "bob", timeout=30), lanraw.READY)
        payload = struct.pack("<I", 21)  # NETCMD_GET_COUNT
        lan._send("CLIENTC", "&tw\\CLIENTC\\bob", (100, 100, 8 + len(payload), lanraw.FLAG_LAST), payload)
        deadline = time.monotonic() + 30
        while True:
            block = lan.receive(deadline - time.monotonic())
            self.assertIsNotNone(block, "no answer to the count")
            if block.is_data and block.session == "bob":
                self.assertEqual(block.code, 22)  # NETCMD_COUNT, left unacknowledged
                break

        took = self.stop_quickly(server)
        print(f"SIGTERM with TW, POP3 and LAN peers stalled: {took:.1f} s")


if __name__ == "__main__":
    twharness.main()
