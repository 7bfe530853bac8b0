#!/usr/bin/python3
"""fsync_check.py -- how KORVOSERVER makes a message durable: strace over all
of the server's threads while messages go through.

  fsync_check.py --pid PID [--messages 200] [--sessions 5] [--json FILE]

1. count: traces the sync-type calls (fsync, fdatasync, sync_file_range,
   syncfs, msync) while --messages messages of 10 KB go in over --sessions
   SMTP sessions (smtp-source) and until they are all in their mailbox (POP3
   count); prints the calls per message, by call and by file.
2. order: one session, --ordered messages; traces sync calls and the replies
   the server sends, and checks that every "250" to the end of a message's
   text came after at least one sync call made since that message's "354"
   (i.e. the message was on disk before it was acknowledged).
Needs strace and smtp-source; run inside the server's namespace, as root.
"""
import argparse
import collections
import json
import os
import poplib
import re
import signal
import subprocess
import sys
import tempfile
import time

SYNC = ("fsync", "fdatasync", "sync_file_range", "syncfs", "msync")


def tids(pid):
    return sorted(int(t) for t in os.listdir(f"/proc/{pid}/task"))


def strace(pid, calls, out, extra=()):
    args = ["strace", "-f", "-qq", "-y", "-s", "16", "-e", "trace=" + ",".join(calls), "-o", out, *extra]
    for t in tids(pid):
        args += ["-p", str(t)]
    p = subprocess.Popen(args, stderr=subprocess.DEVNULL)
    time.sleep(1.5)  # attached to every thread
    return p


def pop3_total(users, port=110):
    total = 0
    for u in users:
        p = poplib.POP3("127.0.0.1", port, timeout=60)
        p.user(u)
        p.pass_("benchpass")
        total += p.stat()[0]
        p.quit()
    return total


def send(n, sessions, rcpt):
    subprocess.run(["smtp-source", "-s", str(sessions), "-m", str(n), "-l", "10240", "-f", "sender@bench.test",
                    "-t", rcpt, "-M", "client.bench.test", "127.0.0.1:25"], check=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--messages", type=int, default=200)
    ap.add_argument("--sessions", type=int, default=5)
    ap.add_argument("--ordered", type=int, default=30)
    ap.add_argument("--deliver-timeout", type=float, default=60)
    ap.add_argument("--json")
    args = ap.parse_args()
    users = ["user1"]
    rcpt = "user1@bench.test"
    res = {"messages": args.messages, "sessions": args.sessions}

    # 1. count
    fd, out = tempfile.mkstemp(prefix="fsync-count-")
    os.close(fd)
    base = pop3_total(users)
    st = strace(args.pid, SYNC, out)
    t0 = time.monotonic()
    send(args.messages, args.sessions, rcpt)
    while pop3_total(users) < base + args.messages and time.monotonic() - t0 < args.deliver_timeout:
        time.sleep(0.2)
    time.sleep(1.0)
    st.send_signal(signal.SIGINT)
    st.wait()
    by_call, by_file = collections.Counter(), collections.Counter()
    with open(out) as f:
        for line in f:
            m = re.match(r"\d+\s+(\w+)\((\d+)<([^>]*)>", line)
            if m and m.group(1) in SYNC:
                by_call[m.group(1)] += 1
                by_file[os.path.basename(m.group(3))] += 1
    os.unlink(out)
    total = sum(by_call.values())
    res.update(sync_calls=total, per_message=total / args.messages, by_call=dict(by_call), by_file=dict(by_file))
    print(f"count: {args.messages} messages over {args.sessions} sessions, until all were in the mailbox: "
          f"{total} sync-type calls = {total / args.messages:.2f} per message; by call {dict(by_call)}; "
          f"by file {dict(by_file)}", flush=True)

    # 2. order, one session
    fd, out = tempfile.mkstemp(prefix="fsync-order-")
    os.close(fd)
    st = strace(args.pid, SYNC + ("write", "send", "sendto", "sendmsg", "writev"), out, extra=("-e", "signal=none"))
    send(args.ordered, 1, rcpt)
    time.sleep(0.5)
    st.send_signal(signal.SIGINT)
    st.wait()
    ok = checked = 0
    synced_since_354 = None
    same_thread = 0
    sync_tids = set()
    with open(out) as f:
        for line in f:
            m = re.match(r"(\d+)\s+(\w+)\((\d+)(<[^>]*>)?(?:, \"([^\"]*)\")?", line)
            if not m:
                continue
            tid, call, text = m.group(1), m.group(2), m.group(5) or ""
            if call in SYNC:
                if synced_since_354 is not None:
                    synced_since_354 = True
                    sync_tids.add(tid)
            elif text.startswith("354"):
                synced_since_354 = False
                sync_tids = set()
            elif text.startswith("250") and synced_since_354 is not None:
                checked += 1
                ok += synced_since_354
                same_thread += tid in sync_tids
                synced_since_354 = None
    os.unlink(out)
    res.update(ordered_checked=checked, ordered_ok=ok, ordered_same_thread=same_thread)
    print(f"order: one session, {checked} messages checked: {ok} had a sync call between their 354 and their "
          f"250 ({same_thread} of them on the thread that sent the 250)", flush=True)
    if args.json:
        with open(args.json, "a") as f:
            f.write(json.dumps(res) + "\n")
    sys.exit(0 if checked and ok == checked else 1)


if __name__ == "__main__":
    main()
