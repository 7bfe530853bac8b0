#!/usr/bin/env python3
"""LAN sessions beside SMTP and POP3, in one run on one KORVOSERVER.

    bench/lan_sessions.py [--build DIR] [--messages 1000] [--clients 8] [--size 10240]

Run by hand as root (a private network namespace, as the end-to-end tests
use; tests/e2e/twharness.py). Each client is one user: over the LAN, twlan
submits its share of the messages (10 KiB each) in one session, then one
session per client lists and fetches all of its mailbox; over SMTP, smtplib
sends the same share in one session per client; over POP3, poplib fetches
the same mailboxes. Prints msg/s for each phase (submission is timed until
the last message is in its mailbox)."""
import argparse
import os
import poplib
import smtplib
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
# twlan is a test tool: a release build made without the tests (bench/run's)
# lacks it.
ap.add_argument("--build", default=os.path.join(ROOT, "build-release") if os.path.isfile(
    os.path.join(ROOT, "build-release", "bin", "twlan")) else os.path.join(ROOT, "build-test"))
ap.add_argument("--messages", type=int, default=1000)
ap.add_argument("--clients", type=int, default=8)
ap.add_argument("--size", type=int, default=10240)
opts = ap.parse_args()
os.environ.setdefault("TW_KORVOSERVER", os.path.join(opts.build, "bin", "KORVOSERVER"))
os.environ.setdefault("TW_KORVOPO", os.path.join(opts.build, "bin", "korvopo"))
TWLAN = os.path.join(opts.build, "bin", "twlan")

import twharness  # noqa: E402


def parallel(fn, n):
    errors = []

    def run(i):
        try:
            fn(i)
        except Exception as e:  # noqa: BLE001
            errors.append(f"client {i}: {e}")

    threads = [threading.Thread(target=run, args=(i,)) for i in range(n)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise SystemExit("\n".join(errors))
    return time.monotonic() - start


class Bench:
    def __init__(self):
        self.po = twharness.PostOffice()
        self.users = [f"user{i}" for i in range(opts.clients)]
        for u in self.users:
            self.po.add_user(u, "pw-" + u)
        self.server = twharness.Server(self.po)
        self.server.wait_started()
        twharness.wait_listening(25)
        twharness.wait_listening(110)
        self.share = opts.messages // opts.clients
        self.body = tempfile.NamedTemporaryFile(delete=False, suffix=".eml")
        line = b"x" * 78 + b"\r\n"
        text = b"From: bench@mail.test\r\nSubject: bench\r\n\r\n" + line * (opts.size // len(line))
        self.body.write(text)
        self.body.close()
        self.text = text

    def twlan(self, user, *args):
        r = subprocess.run([TWLAN, "--user", user, *args], input=("pw-" + user + "\n").encode(),
                           env=self.po.env, capture_output=True, timeout=3600)
        if r.returncode != 0:
            raise RuntimeError(r.stderr.decode())
        return r.stdout

    def pop_count(self, user):
        c = poplib.POP3(twharness.ADDRESS, 110, timeout=60)
        c.user(user)
        c.pass_("pw-" + user)
        n = c.stat()[0]
        c.quit()
        return n

    def wait_delivered(self, want):
        while sum(self.pop_count(u) for u in self.users) < want:
            time.sleep(0.2)

    def clear(self):
        for u in self.users:
            c = poplib.POP3(twharness.ADDRESS, 110, timeout=60)
            c.user(u)
            c.pass_("pw-" + u)
            for i in range(c.stat()[0]):
                c.dele(i + 1)
            c.quit()

    def lan_submit(self, i):
        u = self.users[i]
        self.twlan(u, "repeat", str(self.share), "put", self.body.name, "bench@mail.test", u + "@mail.test")

    def lan_fetch(self, i):
        u = self.users[i]
        args = []
        for k in range(self.share):
            args += ["fetch", str(k)]
        out = self.twlan(u, *args)
        if len(out) < self.share * len(self.text):
            raise RuntimeError(f"fetched {len(out)} bytes")

    def smtp_submit(self, i):
        u = self.users[i]
        with smtplib.SMTP(twharness.ADDRESS, 25, timeout=120) as s:
            for _ in range(self.share):
                s.sendmail("bench@mail.test", [u + "@mail.test"], self.text)

    def pop_fetch(self, i):
        u = self.users[i]
        c = poplib.POP3(twharness.ADDRESS, 110, timeout=120)
        c.user(u)
        c.pass_("pw-" + u)
        for k in range(c.stat()[0]):
            c.retr(k + 1)
        c.quit()

    def run(self):
        total = self.share * opts.clients
        results = []
        start = time.monotonic()
        parallel(self.lan_submit, opts.clients)
        self.wait_delivered(total)
        results.append(("LAN submit (until delivered)", total, time.monotonic() - start))
        results.append(("LAN fetch", total, parallel(self.lan_fetch, opts.clients)))
        self.clear()
        start = time.monotonic()
        parallel(self.smtp_submit, opts.clients)
        self.wait_delivered(total)
        results.append(("SMTP submit (until delivered)", total, time.monotonic() - start))
        results.append(("POP3 fetch", total, parallel(self.pop_fetch, opts.clients)))
        print(f"{opts.clients} clients, {total} messages of {opts.size} bytes")
        for name, n, seconds in results:
            print(f"{name:32s} {n / seconds:8.1f} msg/s  ({seconds:.1f} s)")

    def close(self):
        self.server.stop()
        self.po.cleanup()
        os.unlink(self.body.name)


def main():
    if os.geteuid() != 0:
        raise SystemExit("bench/lan_sessions.py needs root for its namespace")
    twharness._enter_namespace()
    twharness._setup_namespace()
    b = Bench()
    try:
        b.run()
    finally:
        b.close()


if __name__ == "__main__":
    main()
