"""No open relay: a client on another network (a second namespace joined by
a veth pair, documentation addresses only) may send to our users but not
through us to other hosts; clients on our own networks may."""
import os
import secrets
import subprocess
import textwrap

import twharness

SERVER_ADDR = "192.0.2.1"     # the server's end of the veth pair
OUTSIDE_ADDR = "198.51.100.2"  # the outside client, on a network of its own
# Named namespaces are seen by the whole machine: each run has its own names,
# so that suites running side by side (or one left over from a killed run)
# never meet. Link names have at most 15 characters.
_RUN = f"{os.getpid()}{secrets.token_hex(2)}"
NETNS = f"tw-outside-{_RUN}"
LINK, PEER_LINK = f"twa{_RUN}"[:15], f"twb{_RUN}"[:15]

CLIENT = textwrap.dedent("""
    import smtplib, sys
    s = smtplib.SMTP(sys.argv[1], 25, local_hostname="outside.test", timeout=60)
    s.ehlo()
    print(s.mail("someone@outside.test"))
    for rcpt in sys.argv[2:]:
        print(s.rcpt(rcpt))
    if sys.argv[2:]:
        print(s.data(b"Subject: from outside\\r\\n\\r\\nhello\\r\\n"))
    s.quit()
""")


def run(*cmd):
    subprocess.run(cmd, check=True, capture_output=True, timeout=60)


def setUpModule():
    try:
        _make_outside_network()
    except Exception:
        tearDownModule()  # unittest does not when this fails
        raise


def _make_outside_network():
    run("ip", "link", "add", LINK, "type", "veth", "peer", "name", PEER_LINK)
    run("ip", "netns", "add", NETNS)
    run("ip", "link", "set", PEER_LINK, "netns", NETNS)
    run("ip", "addr", "add", SERVER_ADDR + "/24", "dev", LINK)
    run("ip", "link", "set", LINK, "up")
    run("ip", "route", "add", "198.51.100.0/24", "dev", LINK)
    run("ip", "netns", "exec", NETNS, "ip", "link", "set", "lo", "up")
    run("ip", "netns", "exec", NETNS, "ip", "addr", "add", OUTSIDE_ADDR + "/24", "dev", PEER_LINK)
    run("ip", "netns", "exec", NETNS, "ip", "link", "set", PEER_LINK, "up")
    run("ip", "netns", "exec", NETNS, "ip", "route", "add", "192.0.2.0/24", "dev", PEER_LINK)


def tearDownModule():
    subprocess.run(["ip", "netns", "del", NETNS], capture_output=True)
    subprocess.run(["ip", "link", "del", LINK], capture_output=True)


class Relay(twharness.ServerTestCase):
    def setUp(self):
        super().setUp()
        self.po.enable_log()
        self.po.add_user("alice", "alice-secret")
        self.po.korvopo("alias", "add", "alice", "ally")
        self.po.korvopo("config", "localdomains", "example.test")
        self.server = self.start_server()
        twharness.wait_listening(address=SERVER_ADDR)

    def outside(self, *rcpts):
        r = subprocess.run(["ip", "netns", "exec", NETNS, "python3", "-c", CLIENT, SERVER_ADDR, *rcpts],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout.splitlines()

    def test_outside_client_reaches_local_users_only(self):
        lines = self.outside("alice@" + twharness.HOSTNAME, "carol@remote.test", "ALLY@Example.Test",
                             "alice@" + SERVER_ADDR, "alice", "dave@" + twharness.HOSTNAME + ".evil.test")
        self.assertEqual(lines, [
            "(250, b'someone@outside.test Sender Ok')",
            f"(250, b'alice@{twharness.HOSTNAME} Recipient Ok')",
            "(550, b'Relaying denied')",
            "(250, b'ALLY@Example.Test Recipient Ok')",
            f"(250, b'alice@{SERVER_ADDR} Recipient Ok')",
            "(250, b'alice Recipient Ok')",
            "(550, b'Relaying denied')",
            "(250, b'Data Ok')",
        ])
        self.assertIn("PeerAddress=" + OUTSIDE_ADDR, self.po.read_log())

    def test_own_network_client_may_relay(self):
        # Here the client is the server's own host: its own network.
        r = subprocess.run(["swaks", "--server", SERVER_ADDR, "--helo", "inside.test", "--timeout", "60",
                            "--from", "bob@inside.test", "--to", "carol@remote.test"],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("<-  250 carol@remote.test Recipient Ok", r.stdout)
        self.assertIn("<-  250 Data Ok", r.stdout)


if __name__ == "__main__":
    twharness.main(address=SERVER_ADDR)
