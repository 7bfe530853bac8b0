"""End-to-end harness: a fresh post office, KORVOSERVER in a private network
namespace, and clean-up whatever happens.

A test script calls main() instead of unittest.main(). The script then runs
itself again inside `unshare --net --uts --mount` (loopback up, its own host
name and /etc/hosts), so every 127.x address and the fixed ports are its own,
and clients started from the test share the namespace. Each test makes a
PostOffice (korvopo, in a temporary directory with its own XDG_* folders) and
a Server on it; both are cleaned up by the test's tearDown.

Environment: TW_KORVOSERVER and TW_KORVOPO name the built programs (CTest
passes them). Exit status 77 means the namespace could not be made (skipped).
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HOSTNAME = "mail.test"
ADDRESS = "127.0.0.1"
SKIP = 77
_NS_FLAG = "TW_E2E_IN_NAMESPACE"



def wait_listening(port=25, address=ADDRESS, timeout=60):
    """A listener binds on its own thread, after start-up has written its
    lines: wait until the port takes connections and greets."""
    import socket
    deadline = time.monotonic() + timeout
    while True:
        try:
            with socket.create_connection((address, port), timeout=5) as s:
                s.recv(100)
                return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)

def proc_status(pid, field):
    """A number of /proc/PID/status: "VmRSS" (KiB), "Threads"..."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def _programs():
    server = os.environ.get("TW_KORVOSERVER")
    tool = os.environ.get("TW_KORVOPO")
    if not server or not tool:
        sys.exit("TW_KORVOSERVER and TW_KORVOPO must name the built programs")
    return server, tool


def _enter_namespace():
    """Re-runs this script inside a private network, host-name and mount
    namespace. Returns only inside it."""
    if os.environ.get(_NS_FLAG) == "1":
        return
    env = dict(os.environ, **{_NS_FLAG: "1"})
    cmd = ["unshare", "--net", "--uts", "--mount", "--fork", "--kill-child",
           sys.executable, os.path.abspath(sys.argv[0])] + sys.argv[1:]
    try:
        rc = subprocess.call(cmd, env=env)
    except FileNotFoundError:
        print("unshare is missing: skipped", file=sys.stderr)
        sys.exit(SKIP)
    sys.exit(rc)


def _setup_namespace(hostname=HOSTNAME, address=ADDRESS):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["hostname", hostname], check=True)
    hosts = tempfile.NamedTemporaryFile("w", prefix="tw-hosts-", delete=False)
    short = hostname.split(".")[0]
    if address == "127.0.0.1":
        hosts.write(f"127.0.0.1 {hostname} {short} localhost\n")
    else:
        hosts.write(f"{address} {hostname} {short}\n127.0.0.1 localhost\n")
    hosts.close()
    os.chmod(hosts.name, 0o644)
    try:
        subprocess.run(["mount", "--bind", hosts.name, "/etc/hosts"], check=True)
    finally:
        os.unlink(hosts.name)  # the mount keeps the file itself


def main(hostname=HOSTNAME, address=ADDRESS):
    """Entry point of a test script: namespace, then unittest."""
    _programs()
    if os.geteuid() != 0:
        print("end-to-end tests need root for their namespace: skipped", file=sys.stderr)
        sys.exit(SKIP)
    _enter_namespace()
    try:
        _setup_namespace(hostname, address)
    except (OSError, subprocess.CalledProcessError) as e:
        print(f"namespace set-up failed ({e}): skipped", file=sys.stderr)
        sys.exit(SKIP)
    unittest.main(verbosity=2)


class PostOffice:
    """A temporary home: XDG folders, a post office made by korvopo (made
    active there), and the environment the server and korvopo run with."""

    def __init__(self, create=True, name="Test Postoffice", admin="admin", password="admin-secret"):
        _, self.korvopo_path = _programs()
        self.root = tempfile.mkdtemp(prefix="tw-e2e-")
        self.env = dict(os.environ)
        for var, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"),
                         ("XDG_DATA_HOME", "data"), ("XDG_RUNTIME_DIR", "run"),
                         ("XDG_CACHE_HOME", "cache")):
            path = os.path.join(self.root, sub)
            os.makedirs(path, mode=0o700)
            self.env[var] = path
        self.env["QT_QPA_PLATFORM"] = "offscreen"
        self.env.pop("DISPLAY", None)
        self.env.pop("WAYLAND_DISPLAY", None)
        self.path = os.path.join(self.root, "data", "Postoffice.tpo")
        self.log_path = os.path.join(self.root, "server.log")
        if create:
            self.korvopo("create", self.path, "--name", name, "--admin", admin, input=password + "\n")

    def korvopo(self, *args, input=None, check=True):
        """Runs korvopo in this home; returns the completed process."""
        result = subprocess.run([self.korvopo_path, *args], input=input, env=self.env,
                                capture_output=True, text=True, timeout=60)
        if check and result.returncode != 0:
            raise AssertionError(f"korvopo {' '.join(args)} failed ({result.returncode}):\n"
                                 f"{result.stdout}{result.stderr}")
        return result

    def add_user(self, name, password, *extra):
        return self.korvopo("user", "add", name, *extra, input=password + "\n")

    def other_computer(self, twlan, name="CLIENTB"):
        """twlan's command line and environment as another computer of this
        namespace: a name and a runtime folder of its own, the server MAIL
        at ADDRESS."""
        run = os.path.join(self.root, name.lower() + "-run")
        os.makedirs(run, mode=0o700, exist_ok=True)
        return [twlan, "--me", name, "--server", "MAIL", "--address", ADDRESS], dict(self.env, XDG_RUNTIME_DIR=run)

    def enable_log(self, mask=0x3FF):
        self.korvopo("config", "log", "--path", self.log_path, "--enabled", "1", "--mask", str(mask))

    def read_log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("latin-1")

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Server:
    """KORVOSERVER run on a PostOffice's home. Its standard output (the
    status lines) and standard error are collected as they come."""

    def __init__(self, postoffice, args=(), extra_env=None, open_files=None, prefix=()):
        """open_files: the server's open-files limit (soft and hard), when
        it should run with one of its own. prefix: a command that runs the
        server (it must end by exec'ing it, so that the process is the
        server's), such as `ip netns exec NS` for a second computer."""
        self.server_path, _ = _programs()
        env = dict(postoffice.env)
        env.update(extra_env or {})

        def limit():
            import resource
            resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))

        self.proc = subprocess.Popen([*prefix, self.server_path, *args], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     preexec_fn=limit if open_files else None)
        self.lines = []
        self.errors = []
        self._cond = threading.Condition()
        self._readers = [threading.Thread(target=self._read, args=(self.proc.stdout, self.lines), daemon=True),
                         threading.Thread(target=self._read, args=(self.proc.stderr, self.errors), daemon=True)]
        for r in self._readers:
            r.start()

    def _read(self, stream, into):
        for raw in iter(stream.readline, b""):
            with self._cond:
                into.append(raw.decode("latin-1").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def texts(self):
        """The status lines without their time stamps."""
        with self._cond:
            return [re.sub(r"^\d\d:\d\d:\d\d > ", "", line) for line in self.lines]

    def mark(self):
        """The number of status lines so far: pass it as wait_for_line's
        `after` to wait only for lines that come later."""
        with self._cond:
            return len(self.lines)

    def wait_for_line(self, pattern, timeout=60, after=0):
        """Waits until a status line (from number `after` on) matches pattern
        (a regex searched in the text after the time stamp); returns the
        match."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines[after:]:
                    m = rx.search(re.sub(r"^\d\d:\d\d:\d\d > ", "", line))
                    if m:
                        return m
                if self.proc.poll() is not None and not any(r.is_alive() for r in self._readers):
                    raise AssertionError(f"server ended ({self.proc.returncode}) without /{pattern}/:\n"
                                         + "\n".join(self.lines + self.errors))
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no status line /{pattern}/ within {timeout}s:\n"
                                         + "\n".join(self.lines + self.errors))
                self._cond.wait(min(left, 0.5))

    def wait_started(self, timeout=60):
        """Start-up is over when the last line of the service start is out."""
        return self.wait_for_line(r"^TW LAN: service (enabled|disabled)$", timeout)

    def wait_exit(self, timeout=60):
        rc = self.proc.wait(timeout=timeout)
        for r in self._readers:
            r.join(timeout)
        for stream in (self.proc.stdout, self.proc.stderr):
            if not any(r.is_alive() for r in self._readers):
                stream.close()
        return rc

    def stop(self, sig=signal.SIGTERM, timeout=60):
        """Asks the server to end; kills it when it does not within timeout.
        Returns the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                return self.wait_exit(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.wait_exit(timeout)
                raise AssertionError("server did not end in time after signal %d" % sig)
        return self.wait_exit(timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        try:
            self.wait_exit(30)
        except subprocess.TimeoutExpired:
            pass


class ServerTestCase(unittest.TestCase):
    """Makes a fresh post office per test (self.po) and starts servers with
    start_server(); whatever was started is stopped at the end."""

    create_postoffice = True

    def setUp(self):
        self.po = PostOffice(create=self.create_postoffice)
        self.servers = []
        self.addCleanup(self.po.cleanup)
        self.addCleanup(self._stop_all)

    def _stop_all(self):
        for s in self.servers:
            s.kill()

    def start_server(self, wait=True, **kw):
        s = Server(self.po, **kw)
        self.servers.append(s)
        if wait:
            s.wait_started()
        return s
