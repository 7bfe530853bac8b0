#!/usr/bin/python3
"""populate_maildir.py -- fill users' mailboxes with N messages of ~SIZE bytes.

Two ways, same message shape (headers + 76-char text lines, deterministic):

  maildir mode (for servers that read maildirs, e.g. Dovecot):
    populate_maildir.py --root /x/mail --users popuser1,popuser2 --count 1000 \
        --size 10240 [--uid 5000 --gid 5000]
    writes <root>/<user>/Maildir/new/<unique> files (LF line ends, like an MDA
    would; no ",S=" size hint in the name), fsync'd once at the end.

  smtp mode (server-agnostic: the server under test delivers them itself):
    populate_maildir.py --smtp 127.0.0.1:25 --domain bench.test --users ... \
        --count 1000 --size 10240
    sends over one SMTP session per user with smtplib, the users in parallel.

--size is the on-disk size in bytes of one message with LF line ends
(on the POP3 wire, with CRLF, it is about 1.3 % larger).
Prints what it wrote.
"""
import argparse
import os
import smtplib
import socket
import sys
import time


def make_message(user, domain, i, size):
    hdr = (f"Return-Path: <sender@{domain}>\n"
           f"Delivered-To: {user}@{domain}\n"
           f"From: Bench Sender <sender@{domain}>\n"
           f"To: {user}@{domain}\n"
           f"Subject: bench message {i} for {user}\n"
           f"Date: {time.strftime('%a, %d %b %Y %H:%M:%S +0000', time.gmtime())}\n"
           f"Message-ID: <bench.{user}.{i}@{domain}>\n"
           f"MIME-Version: 1.0\n"
           f"Content-Type: text/plain; charset=us-ascii\n\n")
    body = []
    n = len(hdr)
    line_no = 0
    alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/"
    while n < size:
        seed = (i * 7919 + line_no * 104729) % 64
        line = "".join(alphabet[(seed + j * 13) % 64] for j in range(76))
        room = size - n - 1
        if room < 76:
            line = line[:max(0, room)]
        body.append(line + "\n")
        n += len(line) + 1
        line_no += 1
    return hdr + "".join(body)


def populate_maildir(args, users):
    host = socket.gethostname()
    total = 0
    for user in users:
        md = os.path.join(args.root, user, "Maildir")
        for sub in ("new", "cur", "tmp"):
            os.makedirs(os.path.join(md, sub), exist_ok=True)
        now = int(time.time())
        for i in range(1, args.count + 1):
            msg = make_message(user, args.domain, i, args.size).encode()
            name = f"{now}.M{i:06d}P{os.getpid()}.{host}"
            with open(os.path.join(md, "new", name), "wb") as f:
                f.write(msg)
            total += len(msg)
        if args.uid is not None:
            for dp, dns, fns in os.walk(os.path.join(args.root, user)):
                os.chown(dp, args.uid, args.gid)
                for fn in fns:
                    os.chown(os.path.join(dp, fn), args.uid, args.gid)
    os.sync()
    print(f"populate: {len(users)} users x {args.count} msgs, {total} bytes in maildirs under {args.root}")


def populate_smtp(args, users):
    """One SMTP session per user, all users in parallel."""
    import threading
    host, _, port = args.smtp.rpartition(":")
    sizes, errors = [], []

    def one(user):
        try:
            s = smtplib.SMTP(host, int(port), local_hostname=f"client.{args.domain}", timeout=120)
            n = 0
            for i in range(1, args.count + 1):
                msg = make_message(user, args.domain, i, args.size)
                s.sendmail(f"sender@{args.domain}", [f"{user}@{args.domain}"], msg)
                n += len(msg)
            s.quit()
            sizes.append(n)
        except Exception as e:
            errors.append(f"{user}: {e!r}")

    threads = [threading.Thread(target=one, args=(u,)) for u in users]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        sys.exit("populate over SMTP failed: " + "; ".join(errors))
    print(f"populate: {len(users)} users x {args.count} msgs, {sum(sizes)} bytes sent via SMTP {args.smtp}")


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--users", required=True, help="comma list of user names")
    ap.add_argument("--count", type=int, default=1000)
    ap.add_argument("--size", type=int, default=10240)
    ap.add_argument("--domain", default="bench.test")
    ap.add_argument("--root", help="maildir mode: directory holding <user>/Maildir")
    ap.add_argument("--uid", type=int)
    ap.add_argument("--gid", type=int)
    ap.add_argument("--smtp", help="smtp mode: host:port of the SMTP server")
    args = ap.parse_args()
    users = [u for u in args.users.split(",") if u]
    if args.root:
        if args.uid is not None and args.gid is None:
            args.gid = args.uid
        populate_maildir(args, users)
    elif args.smtp:
        populate_smtp(args, users)
    else:
        sys.exit("give --root (maildir) or --smtp host:port")


if __name__ == "__main__":
    main()
