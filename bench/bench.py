#!/usr/bin/python3
"""bench.py -- KORVOSERVER side by side with Postfix (SMTP) and Dovecot (POP3).

Called by bench/run (which installs the tools and builds the release); see
bench/README.md. Every server runs in its own private network namespace on
127.0.0.1 with the same ports, one at a time, in rounds: KORVOSERVER, peer,
KORVOSERVER, peer, ... (A B A B). Each stage prints what it runs, every run's
figures, and at the end a table of medians [min-max] over the rounds with the
ratio KORVOSERVER / peer. Raw output goes to --out (console text, JSON lines,
report.md).
"""
import argparse
import datetime
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
NETNS = os.path.join(HERE, "netns-run.sh")
PY = "/usr/bin/python3"
STAGES = ["ceiling", "smtp", "pop3", "conn", "fsync"]
SMTP_USERS = [f"user{i}" for i in range(1, 6)]
POP_USERS = [f"popuser{i}" for i in range(1, 9)]
POP_EMPTY = [f"popempty{i}" for i in range(1, 9)]
DOMAIN = "bench.test"


def log(msg=""):
    print(msg, flush=True)


class Bench:
    def __init__(self, args):
        self.a = args
        self.out = args.out
        os.makedirs(self.out, exist_ok=True)
        self.data = args.data
        self.console = open(os.path.join(self.out, "console.txt"), "a")
        self.failures = []
        self.env = dict(os.environ,
                        KO_ROOT=os.path.join(self.data, "korvo"), KO_BIN=args.bin,
                        PF_ROOT=os.path.join(self.data, "postfix"),
                        DV_ROOT=os.path.join(self.data, "dovecot"))

    # ------------------------------------------------------------ plumbing
    def run(self, cmd, env=None, label="", timeout=None):
        """Runs cmd, echoing its output to the console and console.txt."""
        shown = " ".join(cmd) if isinstance(cmd, list) else cmd
        log(f"$ {shown}")
        self.console.write(f"\n### {label} {time.strftime('%H:%M:%S')}\n$ {shown}\n")
        p = subprocess.Popen(cmd, env=dict(self.env, **(env or {})), stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, cwd=HERE)
        lines = []
        t0 = time.monotonic()
        for line in p.stdout:
            lines.append(line)
            sys.stdout.write("    " + line)
            sys.stdout.flush()
            self.console.write(line)
        rc = p.wait()
        self.console.flush()
        if rc != 0:
            self.failures.append(f"{label}: exit status {rc} after {time.monotonic() - t0:.0f}s "
                                 f"(see {self.out}/console.txt)")
            log(f"!!! {label}: exit status {rc}")
        return rc, "".join(lines)

    def in_ns(self, server, inner, extra_env=None):
        """The command that starts `server` in a fresh namespace and runs inner there."""
        inst = {"korvo": "korvo-instance.sh", "postfix": "postfix-instance.sh",
                "dovecot": "dovecot-instance.sh"}[server]
        return [NETNS, os.path.join(HERE, inst), "with"] + inner

    def servers(self, peer):
        which = self.a.servers.split(",")
        order = []
        if "korvo" in which:
            order.append("korvo")
        if "peer" in which:
            order.append(peer)
        return order

    def jsonl(self, name):
        return os.path.join(self.out, name)

    # ------------------------------------------------------------ stages
    def stage_ceiling(self):
        log("\n## ceiling: fsync'd 10 KiB writes (fio), 1 and 8 jobs")
        d = os.path.join(self.data, "fsync")
        os.makedirs(d, exist_ok=True)
        if not shutil.which("fio"):
            self.failures.append("ceiling: fio is not installed")
            return
        for rnd in range(1, self.a.rounds + 1):
            for jobs in (1, 8):
                cmd = ["fio", "--name=fsync10k", f"--directory={d}", "--rw=write", "--bs=10k", "--size=64m",
                       "--ioengine=sync", "--fsync=1", f"--numjobs={jobs}", f"--runtime={self.a.fio_seconds}",
                       "--time_based", "--group_reporting", "--output-format=json"]
                p = subprocess.run(cmd, capture_output=True, text=True)
                for f in os.listdir(d):
                    if f.startswith("fsync10k"):
                        os.unlink(os.path.join(d, f))
                try:
                    iops = round(json.loads(p.stdout[p.stdout.index("{"):])["jobs"][0]["write"]["iops"], 1)
                except (ValueError, KeyError, IndexError):
                    self.failures.append(f"ceiling: fio failed: {p.stderr[:300]}")
                    continue
                log(f"run fio jobs={jobs} round={rnd}: {iops} fsync'd 10 KiB writes/s")
                with open(self.jsonl("ceiling.jsonl"), "a") as f:
                    f.write(json.dumps({"jobs": jobs, "round": rnd, "iops": iops}) + "\n")

    def stage_smtp(self):
        a = self.a
        log(f"\n## smtp: {a.messages} msgs x {a.size} B, sessions {a.sessions}, msgs/session {a.per_session}")
        rcpt = ",".join(f"{u}@{DOMAIN}" for u in SMTP_USERS)
        for rnd in range(1, a.rounds + 1):
            for srv in self.servers("postfix"):
                common = [PY, os.path.join(HERE, "smtp_load.py"), "--host", "127.0.0.1", "--port", "25",
                          "--messages", str(a.messages), "--size", str(a.size), "--sessions", a.sessions,
                          "--per-session", a.per_session, "--repeat", "1", "--warmup", str(a.warmup),
                          "--rcpt", rcpt, "--timeout", str(a.timeout), "--settle", str(a.settle),
                          "--deliver-timeout", str(a.deliver_timeout),
                          "--json", self.jsonl("smtp.jsonl"), "--tag", f"{srv}:{rnd}"]
                if srv == "korvo":
                    common += ["--pop3-count", "110"]
                    if a.korvo_count == "store":
                        common += ["--store-count", os.path.join(self.env["KO_ROOT"], "data", "Postoffice.tpo")]
                else:
                    common += ["--maildirs", os.path.join(self.env["PF_ROOT"], "mail/*/Maildir")]
                self.run(self.in_ns(srv, common), label=f"smtp {srv} round {rnd}")

    def populate_korvo(self):
        """Fills popuser1..8 over SMTP and waits until all are in their mailboxes."""
        a = self.a
        script = (f"{PY} {HERE}/populate_maildir.py --smtp 127.0.0.1:25 --domain {DOMAIN} --count {a.pop_count} "
                  f"--size {a.size} --users {','.join(POP_USERS)} && "
                  f"{PY} {HERE}/pop3_wait.py --port 110 --users {','.join(POP_USERS)} --expect {a.pop_count} "
                  f"--timeout {a.deliver_timeout + 60}")
        rc, _ = self.run(self.in_ns("korvo", ["bash", "-c", script]), label="pop3 populate korvo")
        return rc == 0

    def stage_pop3(self):
        a = self.a
        log(f"\n## pop3: {a.pop_count} msgs x {a.size} B per user; retrieval 1 and 8 clients, logins 8 clients")
        ready = {}
        for rnd in range(1, a.rounds + 1):
            for srv in self.servers("dovecot"):
                env = {}
                if srv == "korvo":
                    if rnd == 1:
                        ready[srv] = self.populate_korvo()
                    if not ready[srv]:
                        continue
                    env["KO_KEEP"] = "1"
                else:
                    env["DV_COUNT"] = str(a.pop_count)
                    env["DV_SIZE"] = str(a.size)
                    env["DV_KEEP"] = "0" if rnd == 1 else "1"
                j = self.jsonl("pop3.jsonl")
                base = (f"{PY} {HERE}/pop3_load.py --host 127.0.0.1 --port 110 --password benchpass "
                        f"--repeat 1 --json {j} --passes {a.passes} --settle 0.5")
                impls = [i for i in a.pop3_impls.split(",") if i]
                retr = [f"{base} --users {','.join(POP_USERS)} --mode retr --clients 1,8 --impl {impl} "
                        f"--expect {a.pop_count} --warmup {a.pop3_warmup if n == 0 else 0} --tag {srv}:{rnd}:{impl}"
                        for n, impl in enumerate(impls)]
                script = " && ".join(retr + [
                    f"{base} --users {','.join(POP_USERS)} --mode login --clients 8 "
                    f"--login-seconds {a.login_seconds} --warmup 0 --tag {srv}:{rnd}:login-full",
                    f"{base} --users {','.join(POP_EMPTY)} --mode login --clients 8 "
                    f"--login-seconds {a.login_seconds} --warmup 0 --tag {srv}:{rnd}:login-empty",
                ])
                self.run(self.in_ns(srv, ["bash", "-c", script]), env=env, label=f"pop3 {srv} round {rnd}")

    def stage_conn(self):
        a = self.a
        log(f"\n## conn: {a.idle} idle + {a.active} active SMTP connections for {a.active_seconds}s")
        for rnd in range(1, a.rounds + 1):
            for srv in self.servers("postfix"):
                pid = "$KO_PID" if srv == "korvo" else "$PF_MASTER_PID"
                script = (f"{PY} {HERE}/conn_load.py --host 127.0.0.1 --port 25 --idle {a.idle} "
                          f"--active {a.active} --active-seconds {a.active_seconds} --size {a.size} "
                          f"--server-pid {pid} --json {self.jsonl('conn.jsonl')} --tag {srv}:{rnd}")
                env = {}
                if srv == "postfix":
                    # Stock Postfix runs at most 100 smtpd processes, one per
                    # connection: holding 1000+ connections needs a higher limit.
                    env["PF_EXTRA"] = f"default_process_limit = {a.idle + a.active + 100}"
                self.run(self.in_ns(srv, ["bash", "-c", script]), env=env, label=f"conn {srv} round {rnd}")

    def stage_fsync(self):
        if "korvo" not in self.a.servers.split(","):
            return
        n = self.a.fsync_messages
        log(f"\n## fsync: system calls that make data durable while {n} messages go through KORVOSERVER")
        script = f"{PY} {HERE}/fsync_check.py --pid $KO_PID --messages {n} --json {self.jsonl('fsync.jsonl')}"
        self.run(self.in_ns("korvo", ["bash", "-c", script]), label="fsync korvo")

    # ------------------------------------------------------------ report
    def report(self, started):
        rows = []
        M = lambda v: (statistics.median(v), min(v), max(v)) if v else None

        def fmt(m, nd=0):
            if m is None:
                return "-"
            f = f"{{:.{nd}f}}"
            return f"{f.format(m[0])} [{f.format(m[1])}-{f.format(m[2])}]"

        def ratio(x, y):
            return f"{x[0] / y[0]:.2f}" if x and y and y[0] else "-"

        def load(name):
            p = self.jsonl(name)
            if not os.path.exists(p):
                return []
            with open(p) as f:
                return [json.loads(line) for line in f if line.strip()]

        lines = [f"# Bench report {started:%Y-%m-%d %H:%M} UTC", "",
                 f"machine: {machine_line()}", "",
                 f"options: {' '.join(sys.argv[1:]) or '(defaults)'}", ""]
        ceil = load("ceiling.jsonl")
        if ceil:
            lines += ["## fsync'd 10 KiB writes/s (fio)", "", "| jobs | writes/s | n |", "| ---: | --- | ---: |"]
            for jobs in (1, 8):
                v = [r["iops"] for r in ceil if r["jobs"] == jobs]
                lines.append(f"| {jobs} | {fmt(M(v))} | {len(v)} |")
            lines.append("")
        smtp = [r for r in load("smtp.jsonl") if "error" not in r]
        smtp_err = [r for r in load("smtp.jsonl") if "error" in r]
        if smtp or smtp_err:
            lines += ["## SMTP: msg/s, KORVOSERVER vs Postfix (median [min-max] over rounds)", "",
                      "| sessions | msgs/session | KORVO accept | Postfix accept | ratio | KORVO in mailbox | "
                      "Postfix in mailbox | ratio | n |",
                      "| ---: | ---: | --- | --- | ---: | --- | --- | ---: | ---: |"]
            keys = sorted({(r["per_session"], r["sessions"]) for r in smtp + smtp_err})
            for k, s in keys:
                sel = lambda srv, f: [r[f] for r in smtp if r["tag"].startswith(srv + ":") and r["sessions"] == s
                                      and r["per_session"] == k and r.get(f) is not None]
                ka, pa = M(sel("korvo", "accept_mps")), M(sel("postfix", "accept_mps"))
                ke, pe = M(sel("korvo", "e2e_mps")), M(sel("postfix", "e2e_mps"))
                n = f"{len(sel('korvo', 'accept_mps'))}/{len(sel('postfix', 'accept_mps'))}"
                lines.append(f"| {s} | {k} | {fmt(ka)} | {fmt(pa)} | {ratio(ka, pa)} | {fmt(ke)} | {fmt(pe)} | "
                             f"{ratio(ke, pe)} | {n} |")
            for r in smtp:
                if r.get("deliver_error"):
                    lines.append(f"\nNOT DELIVERED {r['tag']} sessions={r['sessions']} msgs/session={r['per_session']}: "
                                 f"{r['deliver_error']}")
            for r in smtp_err:
                lines.append(f"\nFAILED {r['tag']} sessions={r['sessions']} msgs/session={r['per_session']}: "
                             f"{r['error'][:300]}")
            lines.append("")
        pop = load("pop3.jsonl")
        if pop:
            lines += ["## POP3: KORVOSERVER vs Dovecot (median [min-max] over rounds)", "",
                      "| load | clients | KORVO | Dovecot | ratio | n |", "| --- | ---: | --- | --- | ---: | ---: |"]
            for kind, field, unit in (("raw", "msgs_per_s", "msg/s"), ("raw", "MB_per_s", "MB/s"),
                                      ("poplib", "msgs_per_s", "msg/s"), ("poplib", "MB_per_s", "MB/s"),
                                      ("login-full", "logins_per_s", "logins/s"),
                                      ("login-empty", "logins_per_s", "logins/s")):
                for c in (1, 8):
                    sel = lambda srv: [r[field] for r in pop if r["tag"].startswith(srv + ":")
                                       and r["tag"].endswith(":" + kind) and r["clients"] == c]
                    kv, dv = M(sel("korvo")), M(sel("dovecot"))
                    if kv is None and dv is None:
                        continue
                    what = {"raw": "retrieval, raw-socket client", "poplib": "retrieval, poplib client",
                            "login-full": f"login+STAT+QUIT, {self.a.pop_count}-msg boxes",
                            "login-empty": "login+STAT+QUIT, empty boxes"}[kind]
                    lines.append(f"| {what}, {unit} | {c} | {fmt(kv, 1)} | {fmt(dv, 1)} | {ratio(kv, dv)} | "
                                 f"{len(sel('korvo'))}/{len(sel('dovecot'))} |")
            lines.append("")
        conn = load("conn.jsonl")
        if conn:
            lines += ["## Connections: idle + active SMTP (median over rounds)", "",
                      "| | KORVO | Postfix |", "| --- | --- | --- |"]
            for field, what, scale in (("burst_greeted", "of 100 connects at once, greeted within 10 s", 1),
                                       ("idle_open", "idle connections greeted", 1),
                                       ("idle_open_s", "time to open them (4 at a time), s", 1),
                                       ("idle_answering", "idle connections answering NOOP afterwards", 1),
                                       ("baseline_rss_kib", "RSS before, MiB", 1024),
                                       ("idle_rss_kib", "RSS with the idle connections, MiB", 1024),
                                       ("peak_rss_kib", "peak RSS, idle + active, MiB", 1024),
                                       ("idle_pss_kib", "PSS with the idle connections, MiB", 1024),
                                       ("per_conn_rss_kib", "per idle connection, KiB RSS", 1),
                                       ("per_conn_pss_kib", "per idle connection, KiB PSS", 1),
                                       ("active_mps", "active sessions' msg/s", 1),
                                       ("active_errors", "active errors", 1),
                                       ("msg_lat_p99_ms", "active message latency p99, ms", 1),
                                       ("probe_greet_max_ms", "new connection's greeting, max ms", 1),
                                       ("closed_rss_kib", "RSS after closing all, MiB", 1024)):
                vals = {}
                for srv in ("korvo", "postfix"):
                    v = [r[field] / scale for r in conn if r["tag"].startswith(srv + ":") and r.get(field) is not None]
                    vals[srv] = fmt(M(v), 1) if v else "-"
                lines.append(f"| {what} | {vals['korvo']} | {vals['postfix']} |")
            lines.append("")
        fs = load("fsync.jsonl")
        if fs:
            r = fs[-1]
            lines += ["## Durability (strace of KORVOSERVER)", "",
                      f"{r['messages']} messages ({r['sessions']} sessions): {r['sync_calls']} sync-type calls "
                      f"= {r['per_message']:.2f} per message ({r['by_call']}); one session, {r['ordered_checked']} "
                      f"messages: {r['ordered_ok']} had a sync call between the end of their text and their "
                      f"250 reply.", ""]
        if self.failures:
            lines += ["## Failures", ""] + [f"- {f}" for f in self.failures] + [""]
        text = "\n".join(lines)
        with open(os.path.join(self.out, "report.md"), "w") as f:
            f.write(text + "\n")
        log("\n" + text)


def machine_line():
    cpu = "?"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
        with open("/proc/meminfo") as f:
            mem = int(f.readline().split()[1]) / 1048576
    except OSError:
        mem = 0
    return (f"{os.cpu_count()} CPUs {cpu}, {mem:.1f} GiB, kernel {platform.release()}, "
            f"load average at start {os.getloadavg()[0]:.1f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--only", default=",".join(STAGES), help=f"comma list of stages: {','.join(STAGES)}")
    ap.add_argument("--quick", action="store_true", help="small counts, one round: a smoke run of a minute or two")
    ap.add_argument("--rounds", type=int, help="A B rounds per stage (default 3, --quick 1)")
    ap.add_argument("--servers", default="korvo,peer", help="korvo, peer, or both")
    ap.add_argument("--messages", type=int, help="SMTP messages per run (default 5000, --quick 300)")
    ap.add_argument("--sessions", default="1,10,50")
    ap.add_argument("--per-session", default="1,100")
    ap.add_argument("--size", type=int, default=10240)
    ap.add_argument("--warmup", type=int, help="SMTP warm-up messages (default 200, --quick 20)")
    ap.add_argument("--pop-count", type=int, help="messages per POP3 user (default 1000, --quick 100)")
    ap.add_argument("--passes", type=int, default=3, help="POP3 LIST+RETR-all passes per session")
    ap.add_argument("--pop3-impls", default="raw,poplib", help="POP3 retrieval clients: raw, poplib or both")
    ap.add_argument("--pop3-warmup", type=int, default=1, help="unreported 8-client retrieval passes first")
    ap.add_argument("--login-seconds", type=float, help="default 5, --quick 2")
    ap.add_argument("--idle", type=int, help="idle connections (default 1000, --quick 100)")
    ap.add_argument("--active", type=int, help="active connections (default 200, --quick 20)")
    ap.add_argument("--active-seconds", type=float, help="default 10, --quick 3")
    ap.add_argument("--fio-seconds", type=int, help="default 5, --quick 2")
    ap.add_argument("--fsync-messages", type=int, help="default 200, --quick 50")
    ap.add_argument("--settle", type=float, default=2.0)
    ap.add_argument("--timeout", type=float, default=300.0)
    ap.add_argument("--deliver-timeout", type=float, help="s to wait for delivery after acceptance (default 60, --quick 20)")
    ap.add_argument("--bin", default=os.path.join(os.path.dirname(HERE), "build-release", "bin"))
    ap.add_argument("--out", help="results folder (default /tmp/bench-results/<time>)")
    ap.add_argument("--korvo-count", choices=("store", "pop3"), default="store",
                    help="how KORVOSERVER's delivered messages are timed: counted in the post office file "
                         "(confirmed over POP3 untimed; default) or over POP3 (each count a round of logins)")
    ap.add_argument("--data", default="/var/tmp/bench-run", help="where the servers keep their data")
    ap.add_argument("--keep-data", action="store_true")
    ap.add_argument("--no-build", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--no-deps", action="store_true", help=argparse.SUPPRESS)
    a = ap.parse_args()
    q = a.quick
    defaults = dict(rounds=(1, 3), messages=(300, 5000), warmup=(20, 200), pop_count=(100, 1000),
                    login_seconds=(2, 5), idle=(100, 1000), active=(20, 200), active_seconds=(3, 10),
                    fio_seconds=(2, 5), fsync_messages=(50, 200), deliver_timeout=(20, 60))
    for k, (small, full) in defaults.items():
        if getattr(a, k) is None:
            setattr(a, k, small if q else full)
    started = datetime.datetime.now(datetime.timezone.utc)
    a.out = a.out or f"/tmp/bench-results/{started:%Y%m%d-%H%M%S}"
    stages = [s for s in a.only.split(",") if s]
    bad = [s for s in stages if s not in STAGES]
    if bad:
        sys.exit(f"unknown stage(s): {bad}; known: {STAGES}")
    if os.geteuid() != 0:
        sys.exit("bench needs root (private namespaces, Postfix, Dovecot)")
    b = Bench(a)
    log(f"# bench {started:%Y-%m-%d %H:%M:%S} UTC, stages {stages}, rounds {a.rounds}, results in {a.out}")
    log(f"# {machine_line()}")
    for s in STAGES:
        if s in stages:
            t0 = time.monotonic()
            getattr(b, "stage_" + s)()
            log(f"# stage {s} took {time.monotonic() - t0:.0f}s")
    b.report(started)
    if not a.keep_data:
        shutil.rmtree(a.data, ignore_errors=True)
    sys.exit(1 if b.failures else 0)


if __name__ == "__main__":
    main()
