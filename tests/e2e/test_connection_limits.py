"""2,000 idle connections against a server whose open-files limit is 1,024:
it takes what its caps allow, tells the rest to come back later, keeps
serving the sessions it took, and never dies of it. No one protocol takes
the places the others need: while SMTP or TW connections fill all they may,
the other protocols are still served."""
import resource
import signal
import socket
import time

import twharness

BUSY_SMTP = b"421 Too many connections, try later\r\n"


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

        # SMTP took at most three quarters of the 256 places: POP3 keeps
        # its own.
        self.assertLessEqual(len(greeted), 192)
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
        held, closed = [], 0
        for i in range(12 * 34):
            s = socket.socket()
            s.bind((f"127.0.0.{10 + i % 12}", 0))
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
                self.assertEqual(greeting, b"")  # refused: closed without a word
                s.close()
                closed += 1
        # TW may take the places SMTP and POP3 do not keep for themselves:
        # at most 256 - 2 x 32 (a session refused a moment ago may still
        # count while its thread ends).
        self.assertLessEqual(len(held), 192)
        self.assertGreater(len(held), 160)
        with socket.create_connection((twharness.ADDRESS, 25), timeout=30) as smtp:
            self.assertTrue(first_line(smtp).startswith(b"220-"), f"TW held {len(held)}, closed {closed}")
            smtp.sendall(b"QUIT\r\n")
        with socket.create_connection((twharness.ADDRESS, 110), timeout=30) as pop3:
            self.assertTrue(first_line(pop3).startswith(b"+OK"))
        print(f"TW held {len(held)}, closed {closed}; SMTP and POP3 served")
        for s in held:
            s.close()
        self.assertEqual(server.stop(signal.SIGTERM), 0)


if __name__ == "__main__":
    twharness.main()
