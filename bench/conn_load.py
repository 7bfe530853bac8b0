#!/usr/bin/python3
"""conn_load.py -- many SMTP connections at once: idle ones plus active ones,
with the server's resident memory sampled throughout.

  conn_load.py --host 127.0.0.1 --port 25 --idle 1000 --active 200 \
      --active-seconds 10 --server-pid PID [--json FILE --tag T]

Phases:
  1. baseline   server memory with no connection (the server is measured as
                --server-pid and all its descendant processes).
  2. burst      --burst connections opened at once; how many are greeted
                within --burst-timeout s (a sudden crowd against the listen
                backlog); then closed.
     idle       opens --idle connections, at most --open-window waiting for
                their greeting at a time, and reads each greeting; then holds
                them without a word.
  3. active     --active client threads, each looping SMTP sessions (EHLO,
                then --per-session messages of --size body bytes, QUIT) for
                --active-seconds, while the idle ones stay open; a probe opens a
                fresh connection every 0.5 s and times its greeting.
  4. check      every idle connection gets NOOP and must answer 250: the server
                kept them all alive and answering.
  5. closed     everything is closed; memory once more.
Connections come from --sources loopback addresses in turn (127.0.0.2 and
up, default 8): KORVOSERVER lets one address hold at most an eighth of its
sessions, as a crowd from one host would, and 1,000 connections of one
address would measure that cap, not the server.
Memory: RSS summed over the server's processes (VmRSS), sampled every
--sample s; PSS (smaps_rollup, shared pages split between processes) at the
end of phases 1, 2 and 3. Per-connection cost = (memory with the idle
connections - baseline) / idle connections.
Standard library only; run with /usr/bin/python3 as root (raises RLIMIT_NOFILE).
"""
import argparse
import itertools
import json
import os
import resource
import selectors
import socket
import statistics
import sys
import threading
import time


def proc_tree(root):
    """root and all its descendants, from /proc/*/stat."""
    children = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                st = f.read()
            ppid = int(st[st.rindex(")") + 2:].split()[1])
        except (OSError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(d))
    out, todo = [], [root]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def status_kib(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def rss_kib(pids):
    return sum(status_kib(p, "VmRSS") for p in pids)


def pss_kib(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            pass
    return total


class Sampler(threading.Thread):
    def __init__(self, root, every):
        super().__init__(daemon=True)
        self.root, self.every = root, every
        self.peak = 0
        self.last = 0
        self.nprocs = 0
        self.stop_evt = threading.Event()
        self.pids = proc_tree(root)
        self.refresh_at = 0.0

    def sample(self):
        now = time.monotonic()
        if now >= self.refresh_at:          # process tree changes slowly; refresh every 2 s
            self.pids = proc_tree(self.root)
            self.refresh_at = now + 2.0
        v = rss_kib(self.pids)
        self.last, self.nprocs = v, len(self.pids)
        self.peak = max(self.peak, v)
        return v

    def run(self):
        while not self.stop_evt.wait(self.every):
            self.sample()

    def reset_peak(self):
        self.peak = self.sample()


_next_source = itertools.count()


def source(args):
    """The next client address of the --sources in turn (port chosen by the system)."""
    if args.sources <= 0 or not args.host.startswith("127."):
        return None
    return (f"127.0.0.{2 + next(_next_source) % args.sources}", 0)


def connect(args, timeout):
    return socket.create_connection((args.host, args.port), timeout=timeout, source_address=source(args))


def read_reply(sock, buf, deadline):
    """One SMTP reply (possibly multi-line); returns (code, rest_of_buffer)."""
    while True:
        while b"\r\n" in buf:
            line, _, buf = buf.partition(b"\r\n")
            if len(line) >= 4 and line[3:4] == b"-":
                continue
            return int(line[:3]), buf
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("reply timeout")
        sock.settimeout(left)
        chunk = sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed")
        buf += chunk


def open_idle(args, count=None, window=None, timeout=None):
    """Opens count (args.idle) connections and reads their greetings, at most
    window (args.open_window) pending at a time. Returns (greeted sockets, failures, seconds)."""
    count = args.idle if count is None else count
    window = args.open_window if window is None else window
    timeout = args.open_timeout if timeout is None else timeout
    sel = selectors.DefaultSelector()
    greeted, failed = [], 0
    pending = {}
    t0 = time.monotonic()
    started = 0
    deadline = t0 + timeout
    while len(greeted) + failed < count:
        while started < count and len(pending) < window:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            where = source(args)
            if where:
                s.bind(where)
            s.setblocking(False)
            s.connect_ex((args.host, args.port))
            pending[s] = b""
            sel.register(s, selectors.EVENT_READ)
            started += 1
        if time.monotonic() > deadline:
            failed += len(pending)
            for s in pending:
                sel.unregister(s)
                s.close()
            pending.clear()
            break
        for key, _ in sel.select(timeout=0.5):
            s = key.fileobj
            try:
                chunk = s.recv(4096)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                chunk = b""
            if not chunk:
                sel.unregister(s)
                del pending[s]
                s.close()
                failed += 1
                continue
            pending[s] += chunk
            last = pending[s][:-2].rsplit(b"\r\n", 1)[-1]
            if pending[s].endswith(b"\r\n") and last[3:4] != b"-":
                ok = pending[s].startswith(b"220")
                sel.unregister(s)
                del pending[s]
                if ok:
                    greeted.append(s)
                else:
                    s.close()
                    failed += 1
    sel.close()
    return greeted, failed, time.monotonic() - t0


def noop_all(socks, timeout):
    """NOOP on every connection; returns how many answered 250."""
    ok = 0
    deadline = time.monotonic() + timeout
    for s in socks:
        try:
            s.setblocking(True)
            s.sendall(b"NOOP\r\n")
        except OSError:
            pass
    for s in socks:
        try:
            code, _ = read_reply(s, b"", deadline)
            ok += code == 250
        except (OSError, TimeoutError, EOFError, ValueError):
            pass
    return ok


def active_lane(args, idx, stop_evt, stats, lock):
    # Spread the first connects over about a second: a thundering herd of
    # SYNs measures the listen backlog (the burst phase does that), not the
    # sessions.
    time.sleep(idx * args.stagger)
    body = (b"x" * 78 + b"\r\n") * (args.size // 80) + b"y" * (args.size % 80) + b"\r\n"
    rcpt = args.rcpt[idx % len(args.rcpt)]
    msg = (f"From: sender@bench.test\r\nTo: {rcpt}\r\nSubject: conn load {idx}\r\n\r\n").encode() + body
    lat, done, errors = [], 0, []
    while not stop_evt.is_set():
        try:
            s = connect(args, args.timeout)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            dl = time.monotonic() + args.timeout
            code, buf = read_reply(s, b"", dl)
            if code != 220:
                raise RuntimeError(f"greeting {code}")
            s.sendall(b"EHLO client.bench.test\r\n")
            code, buf = read_reply(s, buf, dl)
            if code != 250:
                raise RuntimeError(f"EHLO {code}")
            for _ in range(args.per_session):
                if stop_evt.is_set():
                    break
                a = time.monotonic()
                dl = a + args.timeout
                for cmd, want in ((b"MAIL FROM:<sender@bench.test>\r\n", 250),
                                  (f"RCPT TO:<{rcpt}>\r\n".encode(), 250), (b"DATA\r\n", 354)):
                    s.sendall(cmd)
                    code, buf = read_reply(s, buf, dl)
                    if code != want:
                        raise RuntimeError(f"{cmd.split()[0].decode()} {code}")
                s.sendall(msg + b".\r\n")
                code, buf = read_reply(s, buf, dl)
                if code != 250:
                    raise RuntimeError(f"end of DATA {code}")
                lat.append(time.monotonic() - a)
                done += 1
            s.sendall(b"QUIT\r\n")
            try:
                read_reply(s, buf, time.monotonic() + args.timeout)
            except (OSError, TimeoutError, EOFError):
                pass
            s.close()
        except Exception as e:  # counted, and the lane goes on with a new session
            errors.append(repr(e)[:200])
            time.sleep(0.05)
    with lock:
        stats["lat"].extend(lat)
        stats["done"] += done
        stats["errors"].extend(errors)


def probe(args, stop_evt, out):
    while not stop_evt.wait(0.5):
        a = time.monotonic()
        try:
            s = connect(args, args.timeout)
            code, _ = read_reply(s, b"", a + args.timeout)
            s.close()
            out.append((time.monotonic() - a) if code == 220 else None)
        except Exception:
            out.append(None)


def pct(vals, p):
    vals = sorted(vals)
    return vals[min(len(vals) - 1, int(p * len(vals)))] if vals else float("nan")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=25)
    ap.add_argument("--sources", type=int, default=8,
                    help="loopback client addresses 127.0.0.2.. used in turn (0: the system's choice)")
    ap.add_argument("--idle", type=int, default=1000)
    ap.add_argument("--active", type=int, default=200)
    ap.add_argument("--active-seconds", type=float, default=10.0)
    ap.add_argument("--per-session", type=int, default=10)
    ap.add_argument("--size", type=int, default=10240)
    ap.add_argument("--rcpt", default="user1@bench.test,user2@bench.test,user3@bench.test,user4@bench.test,user5@bench.test")
    ap.add_argument("--server-pid", type=int, required=True, help="the server's (master) process")
    ap.add_argument("--open-window", type=int, default=4,
                    help="idle connections waiting for their greeting at a time (below a listen backlog of 5)")
    ap.add_argument("--burst", type=int, default=100, help="connections opened all at once first (0: none)")
    ap.add_argument("--burst-timeout", type=float, default=10.0)
    ap.add_argument("--stagger", type=float, default=0.005, help="s between the active lanes' first connects")
    ap.add_argument("--open-timeout", type=float, default=120.0)
    ap.add_argument("--timeout", type=float, default=60.0)
    ap.add_argument("--sample", type=float, default=0.2)
    ap.add_argument("--json")
    ap.add_argument("--tag", default="")
    args = ap.parse_args()
    args.rcpt = [r for r in args.rcpt.split(",") if r]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = args.idle + 2 * args.active + 200
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(max(want, soft), hard), hard))

    sampler = Sampler(args.server_pid, args.sample)
    res = {"idle_wanted": args.idle, "active_wanted": args.active}
    time.sleep(0.5)
    res["baseline_rss_kib"] = sampler.sample()
    res["baseline_pss_kib"] = pss_kib(sampler.pids)
    sampler.start()

    if args.burst:
        # All at once: how many a sudden crowd gets in, within a few seconds.
        burst, bfailed, bsecs = open_idle(args, args.burst, args.burst, args.burst_timeout)
        res.update(burst=args.burst, burst_greeted=len(burst), burst_s=round(bsecs, 2))
        print(f"burst: {args.burst} connects at once: {len(burst)} greeted within {args.burst_timeout:.0f}s "
              f"({bfailed} not)", flush=True)
        for s in burst:
            s.close()
        time.sleep(2.0)
    idle, failed, secs = open_idle(args)
    time.sleep(1.0)
    res.update(idle_open=len(idle), idle_failed=failed, idle_open_s=round(secs, 2))
    res["idle_rss_kib"] = sampler.sample()
    res["idle_pss_kib"] = pss_kib(sampler.pids)
    res["idle_nprocs"] = sampler.nprocs
    print(f"idle: {len(idle)} greeted, {failed} failed in {secs:.1f}s; server RSS {res['baseline_rss_kib']/1024:.1f} -> "
          f"{res['idle_rss_kib']/1024:.1f} MiB ({sampler.nprocs} processes)", flush=True)

    sampler.reset_peak()
    stop_evt = threading.Event()
    stats = {"lat": [], "done": 0, "errors": []}
    lock = threading.Lock()
    probes = []
    lanes = [threading.Thread(target=active_lane, args=(args, i, stop_evt, stats, lock), daemon=True)
             for i in range(args.active)]
    pr = threading.Thread(target=probe, args=(args, stop_evt, probes), daemon=True)
    t0 = time.monotonic()
    for t in lanes:
        t.start()
    pr.start()
    time.sleep(args.active_seconds)
    res["active_pss_kib"] = pss_kib(sampler.pids)
    stop_evt.set()
    for t in lanes:
        t.join(args.timeout + 5)
    pr.join(args.timeout + 5)
    active_s = time.monotonic() - t0
    res["peak_rss_kib"] = max(sampler.peak, res["idle_rss_kib"])
    res["active_nprocs"] = sampler.nprocs
    res.update(active_msgs=stats["done"], active_s=round(active_s, 2),
               active_mps=round(stats["done"] / active_s, 1), active_errors=len(stats["errors"]),
               active_error_sample=stats["errors"][:3],
               msg_lat_p50_ms=round(1000 * pct(stats["lat"], 0.5), 1),
               msg_lat_p99_ms=round(1000 * pct(stats["lat"], 0.99), 1),
               probes=len(probes), probes_failed=sum(p is None for p in probes),
               probe_greet_p50_ms=round(1000 * pct([p for p in probes if p is not None], 0.5), 1),
               probe_greet_max_ms=round(1000 * max([p for p in probes if p is not None], default=float("nan")), 1))
    print(f"active: {args.active} lanes, {stats['done']} msgs in {active_s:.1f}s = {res['active_mps']} msg/s, "
          f"{len(stats['errors'])} errors, p50 {res['msg_lat_p50_ms']} ms p99 {res['msg_lat_p99_ms']} ms; "
          f"new-connection greeting p50 {res['probe_greet_p50_ms']} ms max {res['probe_greet_max_ms']} ms "
          f"({res['probes_failed']}/{len(probes)} failed); peak RSS {res['peak_rss_kib']/1024:.1f} MiB", flush=True)
    if stats["errors"]:
        print(f"active errors, first ones: {stats['errors'][:3]}", flush=True)

    res["idle_answering"] = noop_all(idle, args.timeout)
    for s in idle:
        s.close()
    time.sleep(2.0)
    sampler.stop_evt.set()
    res["closed_rss_kib"] = sampler.sample()
    n = max(1, res["idle_open"])
    res["per_conn_rss_kib"] = round((res["idle_rss_kib"] - res["baseline_rss_kib"]) / n, 1)
    res["per_conn_pss_kib"] = round((res["idle_pss_kib"] - res["baseline_pss_kib"]) / n, 1)
    print(f"check: {res['idle_answering']}/{len(idle)} idle connections answered NOOP; "
          f"per idle connection {res['per_conn_rss_kib']} KiB RSS, {res['per_conn_pss_kib']} KiB PSS; "
          f"after closing all: RSS {res['closed_rss_kib']/1024:.1f} MiB", flush=True)
    if args.json:
        with open(args.json, "a") as f:
            f.write(json.dumps(dict(res, tag=args.tag, time=time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()))) + "\n")
    ok = res["idle_open"] == args.idle and res["idle_answering"] == res["idle_open"] and stats["done"] > 0
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
