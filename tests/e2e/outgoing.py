"""What the tests of outgoing delivery share: peers that stand for the
Internet (name servers that answer, keep silent or drop connections, SMTP
servers that take or refuse mail) and a test case that queues messages with
twqueueout and watches what reaches the peers."""
import os
import shutil
import signal
import subprocess
import tempfile
import time

import twharness

# The server's clock runs this much faster in the tests: a retry period of
# one minute lasts 0.6 s.
TIME_SCALE = "0.01"


class SilentServer:
    """A TCP server that takes every connection and what is sent on it, and
    never answers: a DNS server that has stopped working."""

    def __init__(self, address, port):
        import socket
        import threading
        self.connections = 0
        self.held = []
        self.sock = socket.create_server((address, port))
        self.sock.settimeout(0.2)
        self.stopping = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            self.connections += 1
            self.held.append(conn)

    def close(self):
        self.stopping = True
        self.thread.join()
        for conn in self.held:
            conn.close()
        self.sock.close()


class DeafServer:
    """A listener whose one-place queue of connections is taken and never
    accepted: the system drops every further connection request, as for a
    server behind a firewall that drops packets."""

    def __init__(self, address, port):
        import socket
        self.sock = socket.socket()
        self.sock.bind((address, port))
        self.sock.listen(0)
        self.filler = socket.create_connection((address, port), timeout=10)

    def close(self):
        self.filler.close()
        self.sock.close()


NSD_CONF = """server:
    ip-address: {address}
    port: 53
    do-ip4: yes
    do-ip6: no
    server-count: 1
    username: ""
    chroot: ""
    zonesdir: "{dir}"
    database: ""
    pidfile: "{dir}/nsd.pid"
    logfile: "{dir}/nsd.log"
    zonelistfile: "{dir}/zonelist"
    xfrdfile: "{dir}/xfrd.state"
    xfrdir: "{dir}"
    cookie-secret-file: "{dir}/cookie"
    verbosity: 1
remote-control:
    control-enable: no
zone:
    name: "{zone}"
    zonefile: "{dir}/zone"
"""


class OutgoingTestCase(twharness.ServerTestCase):
    """A temporary folder for the peers' files; every peer started is
    stopped when the test ends."""

    TEXT = b"Subject: outgoing\r\n\r\nfirst line\r\n"

    def setUp(self):
        super().setUp()
        self.tmp = tempfile.mkdtemp(prefix="tw-delivery-")
        os.chmod(self.tmp, 0o777)  # smtp-sink writes its dumps as nobody
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.peers = {}
        self.addCleanup(self.stop_peers)

    # ---- peers

    def start_peer(self, name, cmd):
        proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.peers[name] = proc
        return proc

    def stop_peer(self, name):
        proc = self.peers.pop(name, None)
        if proc and proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(10)

    def stop_peers(self):
        for name in list(self.peers):
            self.stop_peer(name)

    def nsd(self, address, zone, records):
        """An authoritative nsd on address:53 for zone with the records
        (zone file lines after $ORIGIN and $TTL); waits until it answers."""
        import socket
        work = os.path.join(self.tmp, "nsd-" + address)
        os.mkdir(work)
        with open(os.path.join(work, "nsd.conf"), "w") as f:
            f.write(NSD_CONF.format(address=address, dir=work, zone=zone))
        with open(os.path.join(work, "zone"), "w") as f:
            f.write(f"$ORIGIN {zone}.\n$TTL 300\n{records}")
        conf = os.path.join(work, "nsd.conf")
        self.start_peer("nsd-" + address, ["nsd", "-d", "-c", conf])
        self.addCleanup(self.stop_nsd, "nsd-" + address, conf)

        def started():
            try:
                with open(os.path.join(work, "nsd.log"), encoding="latin-1") as f:
                    return "nsd started" in f.read()
            except FileNotFoundError:
                return False
        deadline = time.monotonic() + 30
        while True:
            if started():
                try:
                    socket.create_connection((address, 53), timeout=5).close()
                    return
                except OSError:
                    pass
            if time.monotonic() > deadline:
                self.fail(f"nsd on {address} did not start")
            time.sleep(0.05)

    def stop_nsd(self, name, conf):
        self.stop_peer(name)
        # nsd's own helper processes end a moment after it; wait (up to 10 s).
        deadline = time.monotonic() + 10
        while subprocess.run(["pgrep", "-f", "--", "-c " + conf], capture_output=True).returncode == 0:
            if time.monotonic() > deadline:
                break
            time.sleep(0.1)

    def sink(self, address, *flags):
        """smtp-sink on address:25; returns its dump file."""
        dump = os.path.join(self.tmp, address + ".dump")
        self.start_peer(address, ["smtp-sink", "-u", "nobody", "-D", dump, *flags, address + ":25", "64"])
        self.wait_port(address)
        return dump

    def wait_port(self, address, timeout=30):
        import socket
        deadline = time.monotonic() + timeout
        while True:
            try:
                with socket.create_connection((address, 25), timeout=5):
                    return
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def wait_dump(self, dump, needle, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            if os.path.exists(dump):
                with open(dump, "rb") as f:
                    data = f.read()
                if needle in data:
                    return data
            if time.monotonic() > deadline:
                lines = self.servers[-1].texts()[-40:] if self.servers else []
                self.fail(f"{needle!r} never reached {dump}:\n" + "\n".join(lines))
            time.sleep(0.1)

    # ---- the server

    def queue(self, sender, *rcpts, text=None, age=None):
        tool = os.path.join(os.path.dirname(os.environ["TW_KORVOSERVER"]), "twqueueout")
        args = [tool] + (["--age", str(age)] if age is not None else []) + [sender, *rcpts]
        result = subprocess.run(args, input=self.TEXT if text is None else text, env=self.po.env,
                                capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)

    def run_server(self, time_scale=TIME_SCALE):
        return self.start_server(extra_env={"TW_TIME_SCALE": time_scale})
