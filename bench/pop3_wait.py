#!/usr/bin/python3
"""pop3_wait.py -- wait until every user's mailbox holds at least --expect
messages, asking over POP3 (STAT). Exit status 1 on timeout.

  pop3_wait.py --port 110 --users popuser1,popuser2 --expect 1000 [--timeout 300]
"""
import argparse
import poplib
import sys
import time


def counts(args):
    out = {}
    for user in args.users:
        p = poplib.POP3(args.host, args.port, timeout=60)
        p.user(user)
        p.pass_(args.password)
        out[user] = p.stat()[0]
        p.quit()
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=110)
    ap.add_argument("--users", required=True)
    ap.add_argument("--password", default="benchpass")
    ap.add_argument("--expect", type=int, required=True)
    ap.add_argument("--timeout", type=float, default=300.0)
    args = ap.parse_args()
    args.users = [u for u in args.users.split(",") if u]
    t0 = time.monotonic()
    while True:
        c = counts(args)
        if all(n >= args.expect for n in c.values()):
            print(f"pop3_wait: all {len(c)} mailboxes hold >= {args.expect} after {time.monotonic() - t0:.1f}s")
            return
        if time.monotonic() - t0 > args.timeout:
            sys.exit(f"pop3_wait: timeout; counts {c}")
        time.sleep(0.5)


if __name__ == "__main__":
    main()
