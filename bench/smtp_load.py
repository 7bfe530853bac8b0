#!/usr/bin/python3
"""smtp_load.py -- SMTP acceptance and end-to-end delivery load test.

Drives Postfix's smtp-source(1) (Debian package "postfix") against any SMTP
server at --host/--port and measures, for each (parallel sessions, messages per
session) pair of the matrix:

  accept rate : messages / (time from start until every smtp-source process
                has exited, i.e. every DATA got its 2xx reply)
  e2e rate    : messages / (time from start until all messages are visible in
                the recipients' mailboxes), when a way of counting delivered
                messages is given (--maildirs, --pop3-count [--store-count]
                or --count-cmd)

Load shape: S "lanes" run in parallel, one per concurrent SMTP session. Lane i
sends its share of --messages to recipient number (i mod len(--rcpt)):
  -k 1   : one "smtp-source -s 1 -m <share>" (a new TCP/SMTP session per message)
  -k K>1 : consecutive "smtp-source -s 1 -d -m K" runs (K messages per session,
           then QUIT and reconnect)
Each message carries --size bytes of body (smtp-source -l) plus ~200 bytes of
headers.

Delivery is polled (every --poll s) only after the last lane has finished:
polling a maildir during the run competes with the server for CPU and
directory locks (it cost Postfix up to ~30 % at 50 sessions), and the last
message cannot be delivered before it has been accepted. Before each run the
mailboxes are emptied (--maildirs: files deleted, then sync; --reset-cmd
otherwise) and the script pauses --settle s.

Prints one line per run and a summary (median, min, max over --repeat runs).
Standard library only; run with /usr/bin/python3.
"""
import argparse
import glob
import json
import os
import shutil
import statistics
import subprocess
import sys
import threading
import time


def cpu_times():
    """(busy, total) jiffies over all CPUs from /proc/stat."""
    with open("/proc/stat") as f:
        parts = f.readline().split()[1:]
    vals = [int(x) for x in parts]
    idle = vals[3] + (vals[4] if len(vals) > 4 else 0)   # idle + iowait
    total = sum(vals[:8])
    return total - idle, total


class MaildirCounter:
    """Counts message files in new/ and cur/ of every maildir matching a glob."""

    def __init__(self, pattern):
        self.pattern = pattern

    def dirs(self):
        return sorted(glob.glob(self.pattern))

    def count(self):
        n = 0
        for d in self.dirs():
            for sub in ("new", "cur"):
                try:
                    with os.scandir(os.path.join(d, sub)) as it:
                        for e in it:
                            if not e.name.startswith("."):
                                n += 1
                except FileNotFoundError:
                    pass
        return n

    def reset(self):
        for d in self.dirs():
            for sub in ("new", "cur", "tmp"):
                p = os.path.join(d, sub)
                try:
                    with os.scandir(p) as it:
                        for e in it:
                            if e.is_file(follow_symlinks=False):
                                os.unlink(e.path)
                except FileNotFoundError:
                    pass
        os.sync()   # commit the deletions (and their discards) before the next run


class CmdCounter:
    def __init__(self, count_cmd, reset_cmd):
        self.count_cmd, self.reset_cmd = count_cmd, reset_cmd

    def count(self):
        out = subprocess.run(self.count_cmd, shell=True, check=True,
                             capture_output=True, text=True).stdout
        return int(out.strip().split()[-1])

    def reset(self):
        if self.reset_cmd:
            subprocess.run(self.reset_cmd, shell=True, check=True)


class Pop3Counter:
    """Counts delivered messages over POP3 (sum of STAT over the users) in
    this process, without a process start per poll; reset DELEs everything."""

    def __init__(self, host, port, users, password):
        self.host, self.port, self.users, self.password = host, port, users, password

    def _each(self, delete):
        import poplib
        total = 0
        for user in self.users:
            p = poplib.POP3(self.host, self.port, timeout=60)
            p.user(user)
            p.pass_(self.password)
            n, _ = p.stat()
            if delete:
                for i in range(1, n + 1):
                    p.dele(i)
            total += n
            p.quit()
        return total

    def count(self):
        return self._each(False)

    def reset(self):
        self._each(True)


class StoreCounter:
    """Counts the messages in the users' mailboxes of a KORVOSERVER post
    office by reading its SQLite file (read-only, the way --maildirs counts
    Postfix's files), so the delivered time is not the time of a round of POP3
    logins, each of which loads its whole maildrop. Emptying goes through
    POP3, and once the count is reached the same POP3 count confirms, untimed,
    that the messages can be fetched."""

    def __init__(self, path, pop3):
        self.path, self.pop3, self.db = path, pop3, None

    def count(self):
        import sqlite3
        if self.db is None:
            self.db = sqlite3.connect(f"file:{self.path}?mode=ro", uri=True, timeout=30)
        # a user's mailbox is the storage keyed by the user's id
        users = self.pop3.users
        return self.db.execute("SELECT count(*) FROM elements JOIN users ON elements.storage = users.id "
                               f"WHERE users.name IN ({','.join('?' * len(users))})", users).fetchone()[0]

    def reset(self):
        self.pop3.reset()

    def confirm(self):
        return self.pop3.count()


def lane_commands(args, share, k, rcpt):
    base = [args.smtp_source, "-s", "1", "-l", str(args.size),
            "-f", args.sender, "-t", rcpt, "-M", args.helo,
            "-S", "bench", f"{args.host}:{args.port}"]
    if k == 1:
        return [base[:1] + ["-m", str(share)] + base[1:]]
    cmds = []
    left = share
    while left > 0:
        n = min(k, left)
        cmds.append(base[:1] + ["-d", "-m", str(n)] + base[1:])
        left -= n
    return cmds


def run_once(args, sessions, k, n_msgs, counter, label):
    shares = [n_msgs // sessions + (1 if i < n_msgs % sessions else 0)
              for i in range(sessions)]
    errors = []

    def lane(i):
        rcpt = args.rcpt[i % len(args.rcpt)]
        for cmd in lane_commands(args, shares[i], k, rcpt):
            p = subprocess.run(cmd, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True)
            if p.returncode != 0:
                errors.append(f"lane {i}: rc={p.returncode} {p.stderr.strip()[:300]}")
                return

    if counter and getattr(counter, "dead", False):
        counter = None
    if counter:
        counter.reset()
        base = counter.count()
    else:
        base = 0
    target = base + n_msgs
    time.sleep(args.settle)
    c0 = cpu_times()
    t0 = time.monotonic()
    threads = [threading.Thread(target=lane, args=(i,)) for i in range(sessions)]
    for t in threads:
        t.start()
    deadline = t0 + args.timeout
    # No polling while the load runs (it would compete with the server for CPU
    # and directory locks): the last message cannot be delivered before it is
    # accepted, so delivery is polled only once every lane has finished.
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    t_deliver = None
    deliver_note = None
    if any(t.is_alive() for t in threads):
        errors.append("timeout while sending")
        t_accept = time.monotonic() - t0
    else:
        t_accept = time.monotonic() - t0
        deliver_deadline = time.monotonic() + args.deliver_timeout
        while counter and not errors:
            n = counter.count()
            if n >= target:
                t_deliver = time.monotonic() - t0
                if hasattr(counter, "confirm"):
                    fetchable = counter.confirm()
                    if fetchable < target:
                        errors.append(f"{n - base} in the store, but only {fetchable - base} over POP3")
                break
            if time.monotonic() > min(deadline, deliver_deadline):
                # The accept figure stands; the delivered one is missing.
                deliver_note = f"only {n - base} of {n_msgs} in the mailboxes {args.deliver_timeout:.0f}s after acceptance"
                if n == base:
                    counter.dead = True
                break
            time.sleep(args.poll)
    c1 = cpu_times()
    if errors:
        raise RuntimeError(f"{label}: " + "; ".join(errors[:5]))
    busy = (c1[0] - c0[0]) / max(1, (c1[1] - c0[1]))
    res = {
        "sessions": sessions, "per_session": k, "messages": n_msgs,
        "accept_s": round(t_accept, 3), "accept_mps": round(n_msgs / t_accept, 1),
        "deliver_s": round(t_deliver, 3) if t_deliver is not None else None,
        "e2e_mps": round(n_msgs / t_deliver, 1) if t_deliver is not None else None,
        "cpu_busy_pct": round(100 * busy, 1),
    }
    if deliver_note:
        res["deliver_error"] = deliver_note
    return res


def fmt_stats(vals):
    vals = [v for v in vals if v is not None]
    if not vals:
        return "n/a"
    return f"{statistics.median(vals):8.1f} [{min(vals):.1f}-{max(vals):.1f}]"


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=25)
    ap.add_argument("--messages", "-n", type=int, default=5000)
    ap.add_argument("--size", type=int, default=10240, help="body bytes (smtp-source -l)")
    ap.add_argument("--sessions", default="1,10,50", help="comma list of parallel sessions")
    ap.add_argument("--per-session", default="1,100", help="comma list of messages per session")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--warmup", type=int, default=200, help="messages sent once before the matrix (not reported)")
    ap.add_argument("--rcpt", default="user1@bench.test,user2@bench.test,user3@bench.test,user4@bench.test,user5@bench.test",
                    help="comma list of recipients; lane i uses rcpt[i mod len]")
    ap.add_argument("--sender", default="sender@bench.test")
    ap.add_argument("--helo", default="client.bench.test")
    ap.add_argument("--maildirs", help="glob of maildirs to count delivered mail in, e.g. '/x/mail/*/Maildir'")
    ap.add_argument("--no-reset", action="store_true", help="with --maildirs: don't empty the maildirs before each run")
    ap.add_argument("--pop3-count", metavar="PORT", type=int,
                    help="count delivered messages over POP3 on --host:PORT (users = local parts of --rcpt); "
                         "mailboxes are emptied with DELE before each run")
    ap.add_argument("--pop3-password", default="benchpass")
    ap.add_argument("--store-count", metavar="FILE",
                    help="with --pop3-count: time delivery by counting in this KORVOSERVER post office "
                         "(read-only); POP3 empties the mailboxes and confirms the count, untimed")
    ap.add_argument("--count-cmd", help="shell command printing the number of delivered messages")
    ap.add_argument("--reset-cmd", help="shell command emptying the mailboxes (with --count-cmd)")
    ap.add_argument("--timeout", type=float, default=900)
    ap.add_argument("--deliver-timeout", type=float, default=60,
                    help="s after acceptance to wait for delivery; past it the run has no delivered figure "
                         "(and when nothing at all arrived, later runs count acceptance only)")
    ap.add_argument("--poll", type=float, default=0.005, help="delivery poll interval, s")
    ap.add_argument("--settle", type=float, default=2.0, help="pause before each run, s")
    ap.add_argument("--smtp-source", default=shutil.which("smtp-source") or "/usr/sbin/smtp-source")
    ap.add_argument("--json", help="append per-run results as JSON lines to this file")
    ap.add_argument("--tag", default="", help="label stored with the JSON results")
    args = ap.parse_args()
    args.rcpt = [r for r in args.rcpt.split(",") if r]

    counter = None
    if args.maildirs:
        counter = MaildirCounter(args.maildirs)
        if args.no_reset:
            counter.reset = lambda: None
        if not counter.dirs():
            sys.exit(f"no maildir matches {args.maildirs}")
    elif args.pop3_count:
        counter = Pop3Counter(args.host, args.pop3_count,
                              sorted({r.split("@")[0] for r in args.rcpt}), args.pop3_password)
        if args.store_count:
            counter = StoreCounter(args.store_count, counter)
    elif args.count_cmd:
        counter = CmdCounter(args.count_cmd, args.reset_cmd)

    sessions_list = [int(x) for x in args.sessions.split(",")]
    k_list = [int(x) for x in args.per_session.split(",")]
    print(f"# smtp_load: server {args.host}:{args.port}, {args.messages} msgs x {args.size} B body, "
          f"repeat {args.repeat}, rcpts {len(args.rcpt)}, delivery count: "
          f"{'maildirs ' + args.maildirs if args.maildirs else ('store %s, confirmed over POP3 port %d' % (args.store_count, args.pop3_count)) if args.pop3_count and args.store_count else ('POP3 port %d' % args.pop3_count) if args.pop3_count else args.count_cmd or 'none (accept only)'}",
          flush=True)
    if args.warmup:
        r = run_once(args, min(10, max(sessions_list)), 1, args.warmup, counter, "warmup")
        print(f"# warmup {args.warmup} msgs: accept {r['accept_mps']}/s e2e {r['e2e_mps']}/s", flush=True)

    results = []
    failed = 0
    for k in k_list:
        for s in sessions_list:
            if k > 1 and args.messages // s < 1:
                continue
            for rep in range(1, args.repeat + 1):
                try:
                    r = run_once(args, s, k, args.messages, counter, f"s={s} k={k} rep={rep}")
                except Exception as e:  # a failed run is reported, the rest of the matrix goes on
                    failed += 1
                    print(f"FAILED sessions={s} msgs/session={k} rep={rep}: {e}", flush=True)
                    if args.json:
                        with open(args.json, "a") as f:
                            f.write(json.dumps(dict(sessions=s, per_session=k, messages=args.messages, rep=rep,
                                                    error=str(e)[:2000], tag=args.tag)) + "\n")
                    continue
                r["rep"] = rep
                results.append(r)
                print(f"run sessions={s:3d} msgs/session={k:4d} rep={rep}: "
                      f"accept {r['accept_s']:8.3f}s {r['accept_mps']:8.1f} msg/s | "
                      f"delivered {r['deliver_s'] if r['deliver_s'] is not None else '-':>8}s "
                      f"{r['e2e_mps'] if r['e2e_mps'] is not None else '-':>8} msg/s | "
                      f"cpu {r['cpu_busy_pct']:5.1f}%", flush=True)
                if r.get("deliver_error"):
                    print(f"NOT DELIVERED sessions={s} msgs/session={k} rep={rep}: {r['deliver_error']}", flush=True)
                if args.json:
                    with open(args.json, "a") as f:
                        f.write(json.dumps(dict(r, tag=args.tag, host=args.host, port=args.port,
                                                size=args.size, time=time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()))) + "\n")

    print("\n# summary: median [min-max] over repeats")
    print(f"{'sessions':>8} {'msgs/sess':>9} | {'accept msg/s':>24} | {'end-to-end msg/s':>24} | {'cpu busy %':>22}")
    for k in k_list:
        for s in sessions_list:
            rs = [r for r in results if r["sessions"] == s and r["per_session"] == k]
            if not rs:
                continue
            print(f"{s:8d} {k:9d} | {fmt_stats([r['accept_mps'] for r in rs]):>24} | "
                  f"{fmt_stats([r['e2e_mps'] for r in rs]):>24} | {fmt_stats([r['cpu_busy_pct'] for r in rs]):>22}")
    if failed:
        sys.exit(f"{failed} run(s) failed")


if __name__ == "__main__":
    main()
