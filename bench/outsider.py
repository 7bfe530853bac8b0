#!/usr/bin/env python3
"""What an outsider (no account, or a wrong password) can make KORVOSERVER
spend: memory, cores and sessions. Each stage starts a fresh server.

    bench/outsider.py [--build DIR] [--only logons,rate,spin,lanhold,unacked,twfill,setupflood,pwflood]
                      [--seconds 10]

Run by hand as root (a private network namespace, as the end-to-end tests
use; tests/e2e/twharness.py; the raw LAN client is tests/e2e/lanraw.py).
Stages:
  logons   200 TW connections send "logon bob <wrong>" together, then 200
           POP3 sessions "PASS <wrong>": the server's resident memory before
           and its peak (VmHWM), and the time until every answer came
  rate     one TW connection tries passwords as fast as the answers come;
           one LAN client floods Connects with wrong passwords (200 a
           second; one session name, then 64 names in turn): answers per
           second and the server's CPU (cores) meanwhile
  spin     POP3: 6 KB of command lines sent during the pause after a wrong
           password: the server's CPU seconds in that pause
  lanhold  one address (127.0.0.2) takes profile sessions under forged
           computer names until it is refused; then a real user of another
           computer (twlan, from 127.0.0.1) connects: its answer and time
  unacked  one Connect whose answer nobody acknowledges: datagrams and bytes
           it draws (the server at a tenth of the time)
  twfill   open-files limit 1,024: TW connections from 12 addresses that
           never log on; then SMTP and POP3: served or refused
  setupflood  twelve addresses send 200 passwordless profile Connects a
           second each ("&tw&cp&pr.N", a new N each time), never
           acknowledged; meanwhile, three rounds of the real clients (twlan
           as alice from CLIENTB, twlan as the administrator on the server's
           computer, korvopo --lan): the time each was served, and the
           server's peak RSS and threads during the flood
  pwflood  160 addresses send ten "Connect GUESSk alice wrongN" a second
           each; the same real clients and figures, and the server's CPU
The floods of setupflood and pwflood run as a process of their own, in a
process group of its own (tests/e2e/lanraw.py)."""
import argparse
import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
# The LAN stages need twlan, a test tool: a release build made without the
# tests (bench/run's) lacks it.
ap.add_argument("--build", default=os.path.join(ROOT, "build-release") if os.path.isfile(
    os.path.join(ROOT, "build-release", "bin", "twlan")) else os.path.join(ROOT, "build-test"))
ap.add_argument("--only", default="logons,rate,spin,lanhold,unacked,twfill,setupflood,pwflood")
ap.add_argument("--seconds", type=float, default=10)
ap.add_argument("--clients", type=int, default=200)
opts = ap.parse_args()
os.environ.setdefault("TW_KORVOSERVER", os.path.join(opts.build, "bin", "KORVOSERVER"))
os.environ.setdefault("TW_KORVOPO", os.path.join(opts.build, "bin", "korvopo"))
TWLAN = os.path.join(opts.build, "bin", "twlan")

import lanraw  # noqa: E402
import twharness  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
A = twharness.ADDRESS


status_kib = twharness.proc_status


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


class Instance:
    def __init__(self, **kw):
        self.po = twharness.PostOffice()
        self.po.add_user("bob", "bob-secret-pw")
        self.po.add_user("alice", "alice-pw")
        self.server = twharness.Server(self.po, **kw)
        self.server.wait_started()
        twharness.wait_listening(25)
        twharness.wait_listening(110)
        twharness.wait_listening(3110)
        self.pid = self.server.proc.pid

    def close(self):
        self.server.stop()
        self.po.cleanup()


def frame(text):
    data = text.encode()
    return bytes([len(data)]) + data if len(data) < 255 else b"\xff" + struct.pack("<H", len(data)) + data


def read_frame(sock):
    def exact(n):
        out = b""
        while len(out) < n:
            chunk = sock.recv(n - len(out))
            if not chunk:
                raise ConnectionError("closed")
            out += chunk
        return out
    n = exact(1)[0]
    if n == 255:
        n = struct.unpack("<H", exact(2))[0]
    return exact(n).decode()


def read_line(sock):
    out = b""
    while not out.endswith(b"\n"):
        chunk = sock.recv(1)
        if not chunk:
            break
        out += chunk
    return out


def together(conns, send, receive):
    """Sends on every connection at once (a barrier), waits for every
    answer; the seconds that took."""
    barrier = threading.Barrier(len(conns) + 1)
    errors = []

    def one(c):
        try:
            barrier.wait()
            send(c)
            receive(c)
        except Exception as e:  # noqa: BLE001
            errors.append(repr(e))

    threads = [threading.Thread(target=one, args=(c,)) for c in conns]
    for t in threads:
        t.start()
    barrier.wait()
    start = time.monotonic()
    for t in threads:
        t.join()
    if errors:
        print(f"  {len(errors)} errors, first: {errors[0]}")
    return time.monotonic() - start


def stage_logons():
    print(f"## logons: {opts.clients} wrong passwords at once")
    for proto in ("TW", "POP3"):
        inst = Instance()
        try:
            conns = []
            for i in range(opts.clients):
                s = socket.socket()
                s.bind((f"127.0.0.{10 + i % 20}", 0))  # within the per-address cap
                s.connect((A, 3110 if proto == "TW" else 110))
                s.settimeout(120)
                if proto == "TW":
                    assert read_frame(s) == "OK Ready"
                else:
                    read_line(s)
                    s.sendall(b"USER bob\r\n")
                    read_line(s)
                conns.append(s)
            time.sleep(1)
            before = status_kib(inst.pid, "VmRSS")
            if proto == "TW":
                took = together(conns, lambda s: s.sendall(frame("logon bob wrong-guess")), read_frame)
            else:
                took = together(conns, lambda s: s.sendall(b"PASS wrong-guess\r\n"), read_line)
            peak = status_kib(inst.pid, "VmHWM")
            print(f"  {proto:4s}: RSS before {before / 1024:.1f} MiB, peak {peak / 1024:.1f} MiB, "
                  f"all answered in {took:.2f} s")
            for s in conns:
                s.close()
        finally:
            inst.close()


def measure(pid, seconds, work):
    """Runs work(deadline) -> count; answers per second and cores."""
    cpu0, t0 = cpu_seconds(pid), time.monotonic()
    n = work(t0 + seconds)
    wall = time.monotonic() - t0
    return n / wall, (cpu_seconds(pid) - cpu0) / wall


def stage_rate():
    print(f"## rate: wrong passwords of one client, {opts.seconds:.0f} s each")
    inst = Instance()
    try:
        def tw(deadline):
            s = socket.create_connection((A, 3110), timeout=30)
            read_frame(s)
            n = 0
            while time.monotonic() < deadline:
                s.sendall(frame(f"logon bob guess{n}"))
                if read_frame(s) != "ERR Logon: Invalid password":
                    raise RuntimeError("unexpected answer")
                n += 1
            s.close()
            return n
        rate, cores = measure(inst.pid, opts.seconds, tw)
        print(f"  TW, one connection: {rate:.1f} wrong passwords/s, server CPU {cores:.2f} cores")

        for names in (1, 64):
            out = lanraw.Outsider(bind="127.0.0.2")

            def lan(deadline):
                # A flood: a request every 5 ms, the session names in turn,
                # whatever comes back.
                counts = {}
                k = 0
                next_send = time.monotonic()
                while time.monotonic() < deadline:
                    now = time.monotonic()
                    if now >= next_send:
                        session = "bob" if names == 1 else f"bob.{k % names}"
                        out.connect("GUESSER", session, f"guess{k}")
                        k += 1
                        next_send = now + 0.005
                    b = out.receive(max(0, min(next_send, deadline) - time.monotonic()))
                    if b is not None and b.is_data:
                        name = lanraw.NAMES.get(b.code, str(b.code))
                        counts[name] = counts.get(name, 0) + 1
                print(f"    {k} requests sent; answers {counts}")
                return counts.get("BAD_PASSWORD", 0)
            rate, cores = measure(inst.pid, opts.seconds, lan)
            out.close()
            print(f"  LAN, {names} session name(s): {rate:.1f} NETCMD_BAD_PASSWORD/s, server CPU {cores:.2f} cores")
    finally:
        inst.close()


def stage_spin():
    print("## spin: POP3 input during the pause after a wrong password")
    inst = Instance()
    try:
        s = socket.create_connection((A, 110), timeout=30)
        read_line(s)
        s.sendall(b"USER bob\r\n")
        read_line(s)
        s.sendall(b"PASS wrong\r\n")
        time.sleep(0.05)
        cpu0, t0 = cpu_seconds(inst.pid), time.monotonic()
        s.sendall(b"NOOP\r\n" * 1000)
        answer = read_line(s)
        print(f"  answer {answer!r} after {time.monotonic() - t0:.2f} s; server CPU meanwhile "
              f"{cpu_seconds(inst.pid) - cpu0:.3f} s")
        s.close()
    finally:
        inst.close()


def stage_lanhold():
    print("## lanhold: one address takes LAN sessions under forged names")
    inst = Instance()
    out = lanraw.Outsider(bind="127.0.0.2")
    try:
        held = rejected = silent = 0
        t0 = time.monotonic()
        for i in range(300):
            name = "FORGED%d" % i
            out.connect(name, "&tw&cp&pr.0")
            answer = out.answer(name, "&tw&cp&pr.0", timeout=5)
            if answer == lanraw.READY:
                held += 1
            elif answer == lanraw.REJECT:
                rejected += 1
                if rejected >= 5:
                    break
            else:
                silent += 1
                if silent >= 3:
                    break
        print(f"  outsider holds {held} sessions ({time.monotonic() - t0:.1f} s); then {rejected} REJECT, "
              f"{silent} unanswered")
        run = os.path.join(inst.po.root, "client-run")
        os.makedirs(run, mode=0o700, exist_ok=True)
        env = dict(inst.po.env, XDG_RUNTIME_DIR=run)
        # The outsider keeps its sessions (it answers probes) meanwhile.
        stop = threading.Event()

        def keep():
            while not stop.is_set():
                b = out.receive(0.2)
                if b is not None and (b.length == lanraw.LEN_PROBE or (b.is_data and b.code == lanraw.READY)):
                    out.ack(b.path.split("\\")[1], b)
        keeper = threading.Thread(target=keep)
        keeper.start()
        t0 = time.monotonic()
        r = subprocess.run([TWLAN, "--me", "CLIENTB", "--server", "MAIL", "--address", A, "--user", "alice",
                            "count"], input=b"alice-pw\n", env=env, capture_output=True, timeout=120)
        stop.set()
        keeper.join()
        print(f"  real user's Connect: {'answered, count ' + r.stdout.decode().strip() if r.returncode == 0 else 'failed: ' + r.stderr.decode().strip()}"
              f" in {time.monotonic() - t0:.2f} s")
    finally:
        out.close()
        inst.close()


def stage_unacked():
    print("## unacked: a Connect whose answer nobody acknowledges (time scale 0.1)")
    inst = Instance(extra_env={"TW_TIME_SCALE": "0.1"})
    out = lanraw.Outsider(bind="127.0.0.2")
    try:
        request = out.connect("SILENT", "&tw&cp&pr.0")
        blocks = out.blocks(8)
        sent = sum(8 + len(b.payload) for b in blocks)
        codes = [lanraw.NAMES.get(b.code, str(b.code)) if b.is_data else "ack/probe" for b in blocks]
        print(f"  request {request} bytes; answer: {len(blocks)} datagrams {codes}, {sent} bytes of blocks")
    finally:
        out.close()
        inst.close()


def stage_twfill():
    print("## twfill: TW connections that never log on, open-files limit 1,024")
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 4096:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    inst = Instance(open_files=1024)
    try:
        held, closed = [], 0
        for i in range(12 * 34):
            s = socket.socket()
            s.bind((f"127.0.0.{10 + i % 12}", 0))
            s.connect((A, 3110))
            s.settimeout(30)
            try:
                read_frame(s)
                held.append(s)
            except ConnectionError:
                closed += 1
                s.close()
        with socket.create_connection((A, 25), timeout=30) as smtp:
            smtp_line = read_line(smtp).decode().strip()
        with socket.create_connection((A, 110), timeout=30) as pop3:
            pop3_line = read_line(pop3).decode().strip()
        print(f"  TW holds {len(held)}, {closed} closed; SMTP: {smtp_line!r}; POP3: {pop3_line!r}")
        for s in held:
            s.close()
    finally:
        inst.close()


def served(cmd, password, env):
    """Runs one real client; its time, or the reason it failed."""
    t0 = time.monotonic()
    r = subprocess.run(cmd, input=(password + "\n").encode(), env=env, capture_output=True, timeout=120)
    took = time.monotonic() - t0
    return f"{took:.2f} s" if r.returncode == 0 else f"failed after {took:.1f} s ({r.stderr.decode().strip()})"


def stage_flood(kind, addresses, rate, what):
    print(f"## {kind}: {what}")
    inst = Instance()
    sampling = threading.Event()
    peak = {"rss": 0, "threads": 0}

    def sample():
        while not sampling.is_set():
            peak["rss"] = max(peak["rss"], status_kib(inst.pid, "VmRSS"))
            peak["threads"] = max(peak["threads"], status_kib(inst.pid, "Threads"))
            time.sleep(0.1)
    try:
        rss0, threads0 = status_kib(inst.pid, "VmRSS"), status_kib(inst.pid, "Threads")
        here = inst.po.env
        run = os.path.join(inst.po.root, "clientb-run")
        os.makedirs(run, mode=0o700, exist_ok=True)
        there = dict(here, XDG_RUNTIME_DIR=run)
        clients = [("twlan alice from CLIENTB", [TWLAN, "--me", "CLIENTB", "--server", "MAIL", "--address", A,
                                                 "--user", "alice", "count"], "alice-pw", there),
                   ("twlan admin here", [TWLAN, "--admin", "admin", "count"], "admin-secret", here),
                   ("korvopo --lan .", [inst.po.korvopo_path, "--lan", ".", "--admin", "admin", "user", "list"],
                    "admin-secret", here)]
        flood = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "e2e", "lanraw.py"), kind,
                                  "--addresses", str(addresses), "--rate", str(rate)],
                                 stdout=subprocess.PIPE, start_new_session=True)
        sampler = threading.Thread(target=sample)
        sampler.start()
        cpu0, t0 = cpu_seconds(inst.pid), time.monotonic()
        try:
            time.sleep(3)
            for round_ in range(3):
                for name, cmd, password, env in clients:
                    print(f"  round {round_ + 1}, {name}: {served(cmd, password, env)}")
        finally:
            cores = (cpu_seconds(inst.pid) - cpu0) / (time.monotonic() - t0)
            os.killpg(flood.pid, signal.SIGTERM)
            sent = flood.communicate(timeout=30)[0].decode().strip()
            sampling.set()
            sampler.join()
        print(f"  flood: {sent} requests in {time.monotonic() - t0:.0f} s; server RSS {rss0 / 1024:.0f} MiB before, "
              f"peak {peak['rss'] / 1024:.0f} MiB; threads {threads0} before, peak {peak['threads']}; "
              f"server CPU {cores:.2f} cores of {os.cpu_count()} (the store hashes at most "
              f"{min(os.cpu_count(), 8)} passwords at once)")
    finally:
        inst.close()


def stage_setupflood():
    stage_flood("setup", 12, 200, "12 addresses, 200 unacknowledged profile Connects a second each")


def stage_pwflood():
    stage_flood("password", 160, 10, "160 addresses, 10 wrong passwords for alice a second each")


def main():
    if os.geteuid() != 0:
        raise SystemExit("bench/outsider.py needs root for its namespace")
    twharness._enter_namespace()
    twharness._setup_namespace()
    stages = {"logons": stage_logons, "rate": stage_rate, "spin": stage_spin, "lanhold": stage_lanhold,
              "unacked": stage_unacked, "twfill": stage_twfill, "setupflood": stage_setupflood,
              "pwflood": stage_pwflood}
    print(f"KORVOSERVER {os.environ['TW_KORVOSERVER']}; {os.cpu_count()} CPUs, load {os.getloadavg()[0]:.1f}")
    for name in opts.only.split(","):
        stages[name]()


if __name__ == "__main__":
    main()
