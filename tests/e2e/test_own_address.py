"""Where the server listens on a host that names itself with a loopback
address, as a stock Debian host does (127.0.1.1 in /etc/hosts): on the
address of its network interface (a veth pair to a second namespace, the
other computer, with documentation addresses), which the other computer
reaches over SMTP and POP3, and which also holds the LAN UDP port."""
import errno
import os
import socket
import subprocess
import sys
import textwrap

import twharness

NAME_ADDR = "127.0.1.1"
SERVER_ADDR = "192.0.2.1"
PEER_ADDR = "192.0.2.2"
PEER_NS = f"tw-own-{os.getpid()}"

CLIENT = textwrap.dedent("""
    import poplib, smtplib, sys
    s = smtplib.SMTP(sys.argv[1], 25, local_hostname="other.test", timeout=60)
    print(s.ehlo()[0], s.quit()[0])
    p = poplib.POP3(sys.argv[1], 110, timeout=60)
    print(p.getwelcome().decode())
    p.quit()
""")


def run(*cmd):
    subprocess.run(cmd, check=True, capture_output=True, timeout=60)


def setUpModule():
    run("ip", "netns", "add", PEER_NS)
    run("ip", "link", "add", "tw-own0", "type", "veth", "peer", "name", "tw-own1", "netns", PEER_NS)
    run("ip", "addr", "add", SERVER_ADDR + "/24", "dev", "tw-own0")
    run("ip", "link", "set", "tw-own0", "up")
    run("ip", "-n", PEER_NS, "addr", "add", PEER_ADDR + "/24", "dev", "tw-own1")
    run("ip", "-n", PEER_NS, "link", "set", "tw-own1", "up")
    run("ip", "-n", PEER_NS, "link", "set", "lo", "up")


def tearDownModule():
    subprocess.run(["ip", "netns", "del", PEER_NS], capture_output=True)


class OwnAddress(twharness.ServerTestCase):
    def test_it_listens_on_the_interface_address_and_another_computer_reaches_it(self):
        server = self.start_server()
        self.assertIn(f"MyHostName={twharness.HOSTNAME}, MyInternetAddress={SERVER_ADDR}", server.texts())
        twharness.wait_listening(25, SERVER_ADDR)
        other = subprocess.run(["ip", "netns", "exec", PEER_NS, sys.executable, "-c", CLIENT, SERVER_ADDR],
                               capture_output=True, text=True, timeout=120)
        self.assertEqual(other.returncode, 0, other.stderr)
        self.assertEqual(other.stdout.splitlines(), ["250 221", "+OK POP3 server ready"])
        # The LAN transport's UDP port is the server's, on the same address.
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(probe.close)
        with self.assertRaises(OSError) as taken:
            probe.bind((SERVER_ADDR, 3138))
        self.assertEqual(taken.exception.errno, errno.EADDRINUSE)


if __name__ == "__main__":
    twharness.main(address=NAME_ADDR)
