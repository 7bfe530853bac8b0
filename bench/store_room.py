#!/usr/bin/env python3
"""The post office under two kinds of pressure: a disk that runs low, and
another process writing to it while the server is busy.

    bench/store_room.py [--build DIR] [--only lowdisk,korvopo] [--disk tmpfs|ext4]

Run by hand as root (a private network and mount namespace, as the
end-to-end tests use; tests/e2e/twharness.py). Each stage starts a fresh
server. Stages:
  lowdisk  messages of 5 MB sent one after another by one client, each timed
           from MAIL to the reply to its text, on a roomy disk (1 GiB) and on
           a low one (--low-mib, default 56: under the 64 MiB below which the
           store gives its log back at every commit), while another client
           sends 10 KB messages one after another (the store's log is rarely
           empty); after each large message the mailboxes are emptied over
           POP3 (untimed), so the disk stays as low. --disk: tmpfs (default),
           or ext4 in a file on /var/tmp through a loop device (real syncs)
  korvopo  --clients SMTP sessions send 10 KB messages as fast as the answers
           come (Postfix's smtp-source, as bench/run's SMTP stage; Python's
           smtplib where it is missing), while korvopo adds and removes a user
           over and over (each cycle two commands, two writes to the file the
           server works with): cycles, failures (with what korvopo said),
           cycle times"""
import argparse
import os
import poplib
import shutil
import smtplib
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
ap.add_argument("--build", default=os.path.join(ROOT, "build-release") if os.path.isdir(
    os.path.join(ROOT, "build-release", "bin")) else os.path.join(ROOT, "build-test"))
ap.add_argument("--only", default="lowdisk,korvopo")
ap.add_argument("--disk", choices=("tmpfs", "ext4"), default="tmpfs")
ap.add_argument("--low-mib", type=int, default=56)
ap.add_argument("--messages", type=int, default=10, help="5 MB messages per disk")
ap.add_argument("--seconds", type=float, default=30, help="length of the korvopo stage")
ap.add_argument("--clients", type=int, default=16)
opts = ap.parse_args()
os.environ.setdefault("TW_KORVOSERVER", os.path.join(opts.build, "bin", "KORVOSERVER"))
os.environ.setdefault("TW_KORVOPO", os.path.join(opts.build, "bin", "korvopo"))

import twharness  # noqa: E402

A = twharness.ADDRESS
BIG = b"Subject: big\r\n\r\n" + (b"z" * 998 + b"\r\n") * 5000      # 5 MB
SMALL = b"Subject: small\r\n\r\n" + (b"s" * 998 + b"\r\n") * 10   # 10 KB


def summary(values, unit):
    if not values:
        return "none"
    return (f"median {statistics.median(values):.3f} {unit} [{min(values):.3f}-{max(values):.3f}], "
            f"n={len(values)}")


def send(message, rcpt="alice"):
    with smtplib.SMTP(A, 25, local_hostname="bench.test", timeout=300) as s:
        s.ehlo()
        started = time.monotonic()
        s.mail("sender@bench.test")
        s.rcpt(rcpt)
        try:
            code, _ = s.data(message)
        except smtplib.SMTPDataError as e:
            code = e.smtp_code
        return code, time.monotonic() - started


def pop3_empty(user, password):
    """Waits until the message is in the mailbox, then deletes it all."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        p = poplib.POP3(A, 110, timeout=60)
        p.user(user)
        p.pass_(password)
        count = p.stat()[0]
        for n in range(1, count + 1):
            p.dele(n)
        p.quit()
        if count:
            return
        time.sleep(0.05)


class Disk:
    """A disk of its own under a folder, in this mount namespace."""

    def __init__(self, folder, mib):
        self.folder = folder
        self.image = None
        if opts.disk == "tmpfs":
            subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={mib}m,mode=0700", "tw-bench", folder], check=True)
        else:
            self.image = f"/var/tmp/tw-bench-{os.getpid()}.img"
            subprocess.run(["truncate", "-s", f"{mib}M", self.image], check=True)
            subprocess.run(["mkfs.ext4", "-q", "-F", "-m", "0", self.image], check=True)
            subprocess.run(["mount", "-o", "loop", self.image, folder], check=True)
            os.chmod(folder, 0o700)

    def close(self):
        subprocess.run(["umount", "-l", self.folder])
        if self.image:
            os.unlink(self.image)


def stage_lowdisk():
    for label, mib in (("roomy", 1024), ("low", opts.low_mib)):
        po = twharness.PostOffice(create=False)
        disk = Disk(os.path.dirname(po.path), mib)
        server = None
        try:
            po.korvopo("create", po.path, "--name", "Bench", "--admin", "admin", input="admin-secret\n")
            po.add_user("alice", "alice-secret")
            po.add_user("bob", "bob-secret")
            server = twharness.Server(po)
            server.wait_started()
            twharness.wait_listening(25)
            twharness.wait_listening(110)
            send(SMALL)
            pop3_empty("alice", "alice-secret")
            stop = threading.Event()

            def traffic():
                while not stop.is_set():
                    try:
                        with smtplib.SMTP(A, 25, local_hostname="bench.test", timeout=120) as s:
                            while not stop.is_set():
                                s.sendmail("sender@bench.test", ["bob"], SMALL)
                    except (smtplib.SMTPException, OSError):
                        time.sleep(0.05)

            background = threading.Thread(target=traffic)
            background.start()
            times, refused = [], 0
            try:
                for _ in range(opts.messages):
                    free = os.statvfs(disk.folder)
                    code, seconds = send(BIG)
                    if code != 250:
                        refused += 1
                        continue
                    times.append(seconds)
                    pop3_empty("alice", "alice-secret")
                    pop3_empty("bob", "bob-secret")
            finally:
                stop.set()
                background.join()
            print(f"lowdisk {label} ({opts.disk}, {mib} MiB, {free.f_bavail * free.f_frsize >> 20} MiB free "
                  f"before the last): 5 MB message {summary(times, 's')}, refused {refused}", flush=True)
        finally:
            if server:
                server.stop()
            disk.close()
            po.cleanup()


def stage_korvopo():
    po = twharness.PostOffice()
    for n in range(1, 6):
        po.add_user(f"user{n}", "benchpass")
    po.korvopo("config", "localdomains", "bench.test")
    server = twharness.Server(po)
    server.wait_started()
    twharness.wait_listening(25)
    twharness.wait_listening(110)
    stop = threading.Event()
    sent = [0]
    lock = threading.Lock()
    source = shutil.which("smtp-source")

    def client(n):
        rcpt = f"user{n % 5 + 1}"
        while not stop.is_set():
            try:
                with smtplib.SMTP(A, 25, local_hostname="bench.test", timeout=120) as s:
                    for _ in range(20):
                        if stop.is_set():
                            break
                        s.sendmail("sender@bench.test", [rcpt], SMALL)
                        with lock:
                            sent[0] += 1
            except (smtplib.SMTPException, OSError):
                time.sleep(0.1)

    if source:
        load = subprocess.Popen([source, "-s", str(opts.clients), "-m", "10000000", "-l", "10240",
                                 "-f", "sender@bench.test", "-t", "user1@bench.test", f"{A}:25"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        clients = []
    else:
        clients = [threading.Thread(target=client, args=(n,)) for n in range(opts.clients)]
    for t in clients:
        t.start()
    load_start = time.monotonic()
    time.sleep(2)  # the load under way
    cycles, failures, started = [], [], time.monotonic()
    i = 0
    while time.monotonic() - started < opts.seconds:
        name = f"cycle{i}"
        i += 1
        t0 = time.monotonic()
        add = po.korvopo("user", "add", name, input="pw\n", check=False)
        remove = po.korvopo("user", "remove", name, check=False)
        cycles.append(time.monotonic() - t0)
        for r in (add, remove):
            if r.returncode != 0:
                failures.append((r.stdout + r.stderr).strip())
    elapsed = time.monotonic() - started
    stop.set()
    for t in clients:
        t.join()
    if source:
        load.kill()
        load.wait()
    taken = time.monotonic() - load_start
    p = poplib.POP3(A, 110, timeout=120)
    p.user("user1")
    p.pass_("benchpass")
    received = p.stat()[0]
    p.quit()
    if not source:
        received = sent[0]
    load_text = f"{'smtp-source' if source else 'smtplib'}, {opts.clients} sessions, {received / taken:.0f} msg/s"
    server.stop()
    po.cleanup()
    print(f"korvopo beside SMTP ({load_text}): cycles {summary(cycles, 's')}, failures {len(failures)}",
          flush=True)
    for text in sorted(set(failures)):
        print(f"  failure: {text}", flush=True)


def main():
    if os.geteuid() != 0:
        raise SystemExit("bench/store_room.py needs root for its namespace")
    twharness._enter_namespace()
    twharness._setup_namespace()
    for stage in opts.only.split(","):
        globals()["stage_" + stage]()


if __name__ == "__main__":
    main()
