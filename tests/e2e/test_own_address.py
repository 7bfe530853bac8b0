"""Where the server listens on a host that names itself with a loopback
address, as a stock Debian host does (127.0.1.1 in /etc/hosts), or whose
name /etc/hosts does not hold at all: on the address of its network
interface that runs (a veth pair to a second namespace, the other computer,
with documentation addresses), which the other computer reaches over SMTP and
POP3, and which also holds the LAN UDP port. An interface that is up without
carrier (a veth whose other end is down) comes first in the system's order
and is passed over; it serves only when no interface runs, and the start
says so. With the loopback interface alone and a name that does not resolve
the server listens on 127.0.0.1 and says only this computer reaches it."""
import errno
import os
import smtplib
import socket
import subprocess
import sys
import tempfile
import textwrap
import time

import twharness

NAME_ADDR = "127.0.1.1"
SERVER_ADDR = "192.0.2.1"
PEER_ADDR = "192.0.2.2"
DARK_ADDR = "198.51.100.1"  # up, without carrier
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
    run("ip", "link", "add", "tw-dark0", "type", "veth", "peer", "name", "tw-dark1")
    run("ip", "addr", "add", DARK_ADDR + "/24", "dev", "tw-dark0")
    run("ip", "link", "set", "tw-dark0", "up")
    run("ip", "netns", "add", PEER_NS)
    run("ip", "link", "add", "tw-own0", "type", "veth", "peer", "name", "tw-own1", "netns", PEER_NS)
    run("ip", "addr", "add", SERVER_ADDR + "/24", "dev", "tw-own0")
    run("ip", "link", "set", "tw-own0", "up")
    run("ip", "-n", PEER_NS, "addr", "add", PEER_ADDR + "/24", "dev", "tw-own1")
    run("ip", "-n", PEER_NS, "link", "set", "tw-own1", "up")
    run("ip", "-n", PEER_NS, "link", "set", "lo", "up")
    wait_for_carrier("tw-own0")


def wait_for_carrier(link):
    # The carrier comes a moment after both ends are up.
    deadline = time.monotonic() + 30
    while "NO-CARRIER" in subprocess.run(["ip", "-o", "link", "show", link], capture_output=True,
                                         text=True, check=True).stdout:
        if time.monotonic() > deadline:
            raise AssertionError(f"{link} never got its carrier")
        time.sleep(0.05)


def links_down(*links):
    """Sets the links down (their addresses stay, unused); returns the
    clean-up that brings them up again."""
    for link in links:
        run("ip", "link", "set", link, "down")

    def up():
        for link in links:
            run("ip", "link", "set", link, "up")
        if "tw-own0" in links:
            wait_for_carrier("tw-own0")
    return up


def tearDownModule():
    subprocess.run(["ip", "netns", "del", PEER_NS], capture_output=True)


def rewrite_hosts(text):
    """Gives this namespace's own /etc/hosts (the harness's) the text;
    returns the clean-up that puts the old text back."""
    with open("/etc/hosts") as f:
        old = f.read()

    def write(content):
        with open("/etc/hosts", "w") as f:
            f.write(content)
    write(text)
    return lambda: write(old)


def mount_over(target, text):
    """Bind-mounts a file holding text over target; returns the clean-up."""
    f = tempfile.NamedTemporaryFile("w", prefix="tw-own-", delete=False)
    f.write(text)
    f.close()
    os.chmod(f.name, 0o644)
    try:
        run("mount", "--bind", f.name, target)
    finally:
        os.unlink(f.name)  # the mount keeps the file itself
    return lambda: run("umount", target)


class OwnAddress(twharness.ServerTestCase):
    def test_it_listens_on_the_interface_address_and_another_computer_reaches_it(self):
        self.reached_on_the_interface_that_runs()

    def test_a_host_name_that_does_not_resolve_still_gets_the_interface_address(self):
        # No name server is reached either: the name is simply unknown.
        self.addCleanup(rewrite_hosts("127.0.0.1 localhost\n"))
        self.addCleanup(mount_over("/etc/resolv.conf", "nameserver 127.0.0.1\n"))
        self.reached_on_the_interface_that_runs()

    def test_an_interface_without_carrier_serves_when_none_runs_and_the_start_says_so(self):
        self.addCleanup(links_down("tw-own0"))
        server = self.start_server()
        texts = server.texts()
        host = texts.index(f"MyHostName={twharness.HOSTNAME}, MyInternetAddress={DARK_ADDR}")
        self.assertEqual(texts[host + 1], f"MyInternetAddress={DARK_ADDR} is on tw-dark0, which has no carrier: "
                                          "other computers reach the server only once it has one")
        # This computer reaches it meanwhile.
        twharness.wait_listening(25, DARK_ADDR)

    def test_loopback_alone_and_a_name_that_does_not_resolve_give_127_0_0_1(self):
        self.addCleanup(rewrite_hosts("127.0.0.1 localhost\n"))
        self.addCleanup(mount_over("/etc/resolv.conf", "nameserver 127.0.0.1\n"))
        self.addCleanup(links_down("tw-own0", "tw-dark0"))
        server = self.start_server()
        texts = server.texts()
        host = texts.index(f"MyHostName={twharness.HOSTNAME}, MyInternetAddress=127.0.0.1")
        self.assertEqual(texts[host + 1], "MyInternetAddress=127.0.0.1 is a loopback address: "
                                          "only programs of this computer can reach the server")
        self.assertIn("SMTP (port 25): service enabled", texts)
        twharness.wait_listening(25, "127.0.0.1")
        with smtplib.SMTP("127.0.0.1", 25, local_hostname="client.test", timeout=60) as s:
            self.assertEqual(s.ehlo()[0], 250)
        with socket.create_connection(("127.0.0.1", 3110), timeout=30) as tw:
            self.assertEqual(tw.recv(9), b"\x08OK Ready")

    def reached_on_the_interface_that_runs(self):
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
