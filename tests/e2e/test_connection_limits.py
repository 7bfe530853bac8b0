"""2,000 idle connections against a server whose open-files limit is 1,024:
it takes what its caps allow, tells the rest to come back later, keeps
serving the sessions it took, and never dies of it. No one protocol takes
the places the others need: while SMTP or TW connections fill all they may,
the other protocols are still served. LAN sessions come out of the same
budget of descriptors: with both kinds held to their caps the server stays
up and a real POP3 user and a real LAN user are served."""
import os
import poplib
import resource
import signal
import socket
import subprocess
import time

import lanraw
import twharness

TWLAN = os.environ.get("TW_TWLAN")
PROFILE = "&tw&cp&pr.0"

BUSY_SMTP = b"421 Too many connections, try later\r\n"
BUSY_TW = b"\x23ERR Too many connections, try later"


def first_line(sock, timeout=30):
    sock.settimeout(timeout)
    data = b""
    while not data.endswith(b"\n"):
        try:
            chunk = sock.recv(1)
        except OSError:
            break
        if not chunk:
            break
        data += chunk
    return data


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def tw_held(address, tries):
    """TW connections from one address that never log on: those the server
    greets, kept open; the others it tells it is busy and closes."""
    held = []
    for _ in range(tries):
        s = socket.socket()
        s.bind((address, 0))
        s.connect((twharness.ADDRESS, 3110))
        s.settimeout(30)
        greeting = b""
        while len(greeting) < 9:
            chunk = s.recv(9 - len(greeting))
            if not chunk:
                break
            greeting += chunk
        if greeting == b"\x08OK Ready":
            held.append(s)
        else:
            while len(greeting) < len(BUSY_TW):
                chunk = s.recv(len(BUSY_TW) - len(greeting))
                if not chunk:
                    break
                greeting += chunk
            if greeting != BUSY_TW or s.recv(1):
                raise AssertionError(f"neither a greeting nor a refusal: {greeting!r}")
            s.close()
    return held


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class ConnectionLimits(twharness.ServerTestCase):
    def start_with_1024_open_files(self):
        # The server runs with 1,024 (soft and hard: it raises its soft limit
        # to the hard one); the test needs more for its clients.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < 4096:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
        server = self.start_server(wait=False, open_files=1024)
        server.wait_started()
        twharness.wait_listening(25)
        twharness.wait_listening(110)
        return server

    def test_two_thousand_idle_connections_under_1024_open_files(self):
        server = self.start_with_1024_open_files()
        pid = server.proc.pid
        before = rss_kib(pid)

        greeted, refused, other = [], 0, []
        for i in range(2000):
            s = socket.socket()
            s.bind((f"127.0.0.{10 + i % 20}", 0))  # twenty clients
            s.connect((twharness.ADDRESS, 25))
            line = first_line(s)
            if line.startswith(b"220-"):
                greeted.append(s)
            elif line == BUSY_SMTP:
                self.assertEqual(first_line(s, 10), b"")  # and closed
                s.close()
                refused += 1
            else:
                other.append(line)
                s.close()
        self.assertEqual(other, [])
        self.assertGreater(len(greeted), 100)
        self.assertEqual(len(greeted) + refused, 2000)
        self.assertIsNone(server.proc.poll())

        # SMTP took at most three quarters of the 192 places the LAN
        # sessions' share leaves: POP3 keeps its own.
        self.assertLessEqual(len(greeted), 144)
        with socket.create_connection((twharness.ADDRESS, 110), timeout=30) as p:
            self.assertTrue(first_line(p).startswith(b"+OK"), f"greeted {len(greeted)}, refused {refused}")

        # Every session that was taken is served.
        for s in greeted:
            first_line(s)  # the greeting's second line
            s.sendall(b"NOOP\r\n")
            self.assertEqual(first_line(s), b"250 Ok\r\n")
        with_idle = rss_kib(pid)
        for s in greeted:
            s.close()

        # Once they are gone, new clients are served again.
        deadline = time.monotonic() + 60
        while True:
            with socket.create_connection((twharness.ADDRESS, 110), timeout=30) as p:
                if first_line(p).startswith(b"+OK"):
                    break
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.2)
        print(f"greeted {len(greeted)}, refused {refused}; RSS {before} KiB before, "
              f"{with_idle} KiB with the idle sessions, {rss_kib(pid)} KiB after")
        self.assertEqual(server.stop(signal.SIGTERM), 0)
        self.assertFalse(any("Too many open files" in e for e in server.errors), server.errors)

    def test_tw_connections_that_never_log_on_leave_smtp_and_pop3_their_share(self):
        server = self.start_with_1024_open_files()
        # A dozen addresses, each as many TW connections as it may hold,
        # none of them ever logging on.
        held = []
        for i in range(12):
            held += tw_held(f"127.0.0.{10 + i}", 34)
        closed = 12 * 34 - len(held)
        # TW may take the places SMTP and POP3 do not keep for themselves:
        # at most 192 - 2 x 24 (a session refused a moment ago may still
        # count while its thread ends).
        self.assertLessEqual(len(held), 144)
        self.assertGreater(len(held), 120)
        with socket.create_connection((twharness.ADDRESS, 25), timeout=30) as smtp:
            self.assertTrue(first_line(smtp).startswith(b"220-"), f"TW held {len(held)}, closed {closed}")
            smtp.sendall(b"QUIT\r\n")
        with socket.create_connection((twharness.ADDRESS, 110), timeout=30) as pop3:
            self.assertTrue(first_line(pop3).startswith(b"+OK"))
        print(f"TW held {len(held)}, closed {closed}; SMTP and POP3 served")
        for s in held:
            s.close()
        self.assertEqual(server.stop(signal.SIGTERM), 0)


    def test_lan_and_tcp_sessions_held_to_their_caps_leave_a_pop3_and_a_lan_user_served(self):
        if not TWLAN:
            self.skipTest("TW_TWLAN is not set")
        self.po.add_user("alice", "alice-pw")
        server = self.start_with_1024_open_files()
        server.wait_for_line(r"^TW LAN: at most 32 sessions: the open-files limit 1024 leaves no room for "
                             r"MAX_LAN_SESSIONS 256$")
        pid = server.proc.pid
        before = open_descriptors(pid)

        # Profile sessions (no password) under forged computer names from
        # eight addresses, each address as many as the server gives it.
        held = 0
        outsiders = []
        for a in range(8):
            outsider = lanraw.Outsider(bind=f"127.0.0.{40 + a}")
            self.addCleanup(outsider.close)
            outsiders.append(outsider)
            for i in range(40):
                name = f"PC{a}X{i}"
                outsider.connect(name, PROFILE)
                answer = outsider.answer(name, PROFILE, timeout=20)
                self.assertIn(answer, (lanraw.READY, lanraw.REJECT), name)
                if answer != lanraw.READY:
                    break
                held += 1
        # 32 LAN sessions fit the budget (the dispatcher is one); those
        # without a password may take three quarters, 4 from one address.
        self.assertEqual(held, 24)
        lan_descriptors = open_descriptors(pid) - before
        self.assertLessEqual(lan_descriptors, 24 * 6, "a LAN session holds more than it is counted at")

        # TCP: TW connections that never log on, from a dozen addresses,
        # then SMTP ones from others, each as many as the server takes.
        tw = []
        for i in range(12):
            tw += tw_held(f"127.0.0.{10 + i}", 34)
        self.assertLessEqual(len(tw), 144)
        self.assertGreater(len(tw), 120)
        smtp = []
        for i in range(60):
            s = socket.socket()
            s.bind((f"127.0.0.{60 + i % 3}", 0))
            s.connect((twharness.ADDRESS, 25))
            if first_line(s).startswith(b"220-"):
                smtp.append(s)
            else:
                s.close()
        # SMTP gets the eighth it keeps; POP3's eighth stays free.
        self.assertGreater(len(smtp), 0)
        self.assertLessEqual(len(tw) + len(smtp), 192 - 24)
        self.assertIsNone(server.proc.poll())
        self.assertLess(open_descriptors(pid), 1024)

        # A real POP3 user is served (POP3 keeps its share) ...
        pop3 = poplib.POP3(twharness.ADDRESS, 110, timeout=30)
        pop3.user("alice")
        pop3.pass_("alice-pw")
        self.assertEqual(pop3.stat(), (0, 0))
        pop3.quit()
        # ... and so is a real LAN user of another computer.
        cmd, env = self.po.other_computer(TWLAN)
        r = subprocess.run(cmd + ["--user", "alice", "count"], input=b"alice-pw\n", env=env, capture_output=True,
                           timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertEqual(r.stdout.strip(), b"0")
        print(f"LAN held {held} ({lan_descriptors} descriptors), TW {len(tw)}, SMTP {len(smtp)}; "
              f"{open_descriptors(pid)} descriptors open; POP3 and LAN users served")

        for s in tw + smtp:
            s.close()
        self.assertEqual(server.stop(signal.SIGTERM), 0)
        self.assertFalse(any("Too many open files" in e for e in server.errors), server.errors)


if __name__ == "__main__":
    twharness.main()
