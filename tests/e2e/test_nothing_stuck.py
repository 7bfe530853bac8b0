"""The server under conditions that used to stop or lose mail: a reader of
its standard output that stops reading while 50 sessions run, and parallel
senders filling a small disk. Every session gets its replies, and every
message answered 250 is delivered."""
import fcntl
import os
import poplib
import smtplib
import subprocess
import tempfile
import threading
import time

import twharness

F_SETPIPE_SZ = 1031
HOST = twharness.HOSTNAME
ADDR = twharness.ADDRESS


def subjects(user, password):
    """The Subject of every message in a user's maildrop."""
    p = poplib.POP3(ADDR, 110, timeout=60)
    try:
        p.user(user)
        p.pass_(password)
        found = []
        for i in range(p.stat()[0]):
            for line in p.top(i + 1, 0)[1]:
                if line.lower().startswith(b"subject: "):
                    found.append(line[9:].decode("latin-1"))
        return found
    finally:
        p.quit()


def wait_subjects(user, password, want, timeout=120):
    deadline = time.monotonic() + timeout
    while True:
        got = subjects(user, password)
        if len(got) >= want or time.monotonic() > deadline:
            return got
        time.sleep(0.3)


def run_parallel(count, work):
    """Runs work(i) on count threads; returns their exceptions."""
    errors = []

    def one(i):
        try:
            work(i)
        except Exception as e:  # noqa: BLE001 - every failure is the test's
            errors.append(f"{i}: {e!r}")

    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(300)
    return errors


class NothingStuck(twharness.ServerTestCase):
    def setUp(self):
        super().setUp()
        self.po.enable_log()
        self.po.add_user("alice", "alice-secret")

    def start_unread(self):
        """The server with its standard output into a pipe nobody reads."""
        server_path, _ = twharness._programs()
        read_end, write_end = os.pipe()
        # A small pipe fills with the first lines.
        fcntl.fcntl(write_end, F_SETPIPE_SZ, 4096)
        proc = subprocess.Popen([server_path], env=self.po.env, stdin=subprocess.DEVNULL,
                                stdout=write_end, stderr=subprocess.DEVNULL)
        os.close(write_end)

        def stop():
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(60)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait(30)
            os.close(read_end)
        self.addCleanup(stop)
        twharness.wait_listening()
        return proc, read_end

    def test_a_reader_that_stops_reading_holds_no_session(self):
        proc, unread = self.start_unread()

        def session(i):
            with smtplib.SMTP(ADDR, 25, timeout=60) as s:
                s.helo("client.test")
                for n in range(4):
                    s.sendmail("sender@client.test", ["alice"],
                               f"Subject: s{i}-{n}\r\n\r\nline one\r\nline two\r\n")
        errors = run_parallel(50, session)
        self.assertEqual(errors, [])
        got = wait_subjects("alice", "alice-secret", 200)
        self.assertEqual(sorted(got), sorted(f"s{i}-{n}" for i in range(50) for n in range(4)))
        # Once the reader reads again, the lines flow and the log tells how
        # many were dropped.
        os.set_blocking(unread, False)
        try:
            while os.read(unread, 65536):
                pass
        except BlockingIOError:
            pass
        with smtplib.SMTP(ADDR, 25, timeout=60) as s:
            s.noop()
        deadline = time.monotonic() + 30
        while "status lines were not written" not in self.po.read_log() and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertTrue("status lines were not written: standard output was full" in self.po.read_log())
        self.assertIsNone(proc.poll())

    def test_parallel_senders_filling_a_small_disk_lose_nothing_acknowledged(self):
        # The post office lives on a small disk of its own.
        disk = tempfile.mkdtemp(prefix="tw-small-disk-")
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=6m", "tmpfs", disk], check=True)
        self.addCleanup(lambda: subprocess.run(["umount", "-l", disk], check=False))
        path = os.path.join(disk, "Postoffice.tpo")
        self.po.korvopo("create", path, "--name", "Small", "--admin", "admin", input="admin-secret\n")
        self.po.enable_log()
        self.po.add_user("alice", "alice-secret")
        server = self.start_server()
        twharness.wait_listening()

        accepted, refused = [], []
        lock = threading.Lock()
        text = "x" * 998 + "\r\n"

        def sender(i):
            with smtplib.SMTP(ADDR, 25, timeout=120) as s:
                s.helo("client.test")
                for n in range(40):
                    subject = f"d{i}-{n}"
                    body = f"Subject: {subject}\r\n\r\n" + text * 60
                    try:
                        s.sendmail("sender@client.test", ["alice"], body)
                        with lock:
                            accepted.append(subject)
                    except smtplib.SMTPDataError as e:
                        # The only refusal a full disk may give.
                        if (e.smtp_code, e.smtp_error) != (452, b"Insufficient system storage"):
                            raise
                        with lock:
                            refused.append(subject)
        errors = run_parallel(10, sender)
        self.assertEqual(errors, [])
        self.assertEqual(len(accepted) + len(refused), 400)
        self.assertGreater(len(refused), 0, "the disk never filled")
        self.assertGreater(len(accepted), 0)

        # Room again: everything acknowledged reaches the mailbox, once.
        subprocess.run(["mount", "-o", "remount,size=256m", disk], check=True)
        got = wait_subjects("alice", "alice-secret", len(accepted), timeout=180)
        self.assertEqual(sorted(got), sorted(accepted))
        self.assertIsNone(server.proc.poll())


if __name__ == "__main__":
    twharness.main()
