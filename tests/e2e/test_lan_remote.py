"""LAN post-office sessions from another computer: a second network
namespace joined to the server's by a veth pair, documentation addresses
(the server 192.0.2.1, the client 192.0.2.2). twlan there submits to a local
user and to a remote address (which reaches smtp-sink through a routing
exception), fetches the local message back, is refused a session name that
a client on the server's computer holds, and the server stops in order with
that session open."""
import os
import shutil
import subprocess
import tempfile
import time

import twharness
import test_lan_sessions as local
from test_lan_sessions import PEER_NS, SERVER_IP, CLIENT_IP, TWLAN

SINK_IP = "127.0.0.2"


class LanFromAnotherComputer(twharness.ServerTestCase):
    """The server's namespace gets a veth pair to a second namespace; the
    server's host name resolves to the veth address, so its mailslot port
    listens there."""

    def setUp(self):
        if not TWLAN:
            self.skipTest("TW_TWLAN is not set")
        if not shutil.which("smtp-sink"):
            self.skipTest("smtp-sink is missing")
        super().setUp()
        self.po.add_user("alice", "alice-pw")
        self.po.add_user("bob", "bob-pw")
        self.files = tempfile.mkdtemp(prefix="tw-lan-")
        self.addCleanup(shutil.rmtree, self.files, True)
        subprocess.run(["ip", "netns", "add", PEER_NS], check=True)
        self.addCleanup(subprocess.run, ["ip", "netns", "del", PEER_NS])
        subprocess.run(["ip", "link", "add", "twlan0", "type", "veth", "peer", "name", "twlan1",
                        "netns", PEER_NS], check=True)
        subprocess.run(["ip", "addr", "add", SERVER_IP + "/24", "dev", "twlan0"], check=True)
        subprocess.run(["ip", "link", "set", "twlan0", "up"], check=True)
        subprocess.run(["ip", "-n", PEER_NS, "addr", "add", CLIENT_IP + "/24", "dev", "twlan1"], check=True)
        subprocess.run(["ip", "-n", PEER_NS, "link", "set", "twlan1", "up"], check=True)
        subprocess.run(["ip", "-n", PEER_NS, "link", "set", "lo", "up"], check=True)
        subprocess.run(["ip", "addr", "add", SINK_IP + "/8", "dev", "lo"], check=False)
        # Remote mail goes to smtp-sink through a routing exception.
        os.chmod(self.files, 0o777)  # smtp-sink writes its dump as nobody
        self.dump = os.path.join(self.files, "sink.dump")
        self.sink = subprocess.Popen(["smtp-sink", "-u", "nobody", "-D", self.dump, SINK_IP + ":25", "10"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.sink.kill)
        self.po.korvopo("config", "routing", "--exception", "remote.example=" + SINK_IP)

    twlan = local.LanSessions.twlan
    message = local.LanSessions.message

    def test_submit_from_another_computer(self):
        server = self.start_server()
        self.twlan("--user", "alice", "put", self.message("local", "bob@mail.test", b"to bob"),
                   "alice@mail.test", "bob@mail.test", "put",
                   self.message("remote", "eve@remote.example", b"to the sink"),
                   "alice@mail.test", "eve@remote.example", remote=True)
        server.wait_for_line(r"CLIENTB\\alice: Message received")
        deadline = time.monotonic() + 120
        data = b""
        while b"to the sink" not in data and time.monotonic() < deadline:
            time.sleep(0.3)
            if os.path.exists(self.dump):
                with open(self.dump, "rb") as f:
                    data = f.read()
        self.assertIn(b"to the sink", data, "\n".join(server.texts()))
        n = 0
        deadline = time.monotonic() + 60
        while n < 1 and time.monotonic() < deadline:
            n = int(self.twlan("--user", "bob", "count", password="bob-pw", remote=True).stdout)
        self.assertEqual(n, 1, "\n".join(server.texts()))
        text = self.twlan("--user", "bob", "fetch", "0", password="bob-pw", remote=True).stdout
        self.assertIn(b"to bob", text)
        # A name this computer holds is refused to the other one.
        holder = subprocess.Popen([TWLAN, "--user", "bob.7", "wait-end", "60"], env=self.po.env,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        holder.stdin.write(b"bob-pw\n")
        holder.stdin.close()
        server.wait_for_line(r"Create ServerSession \(MAIL,bob\.7\) OK!")
        r = self.twlan("--user", "bob.7", "count", password="bob-pw", remote=True, check=False)
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertIn("held by another computer", r.stderr.decode())
        server.stop()
        self.assertEqual(holder.stdout.readline().strip(), b"END")
        holder.wait(30)



if __name__ == "__main__":
    twharness.main(address=SERVER_IP)
