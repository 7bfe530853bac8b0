"""Two servers that each name the other as the next hop for loop.test: a
message for it goes back and forth, one Received line more on every pass,
until it has passed 50 servers; the server that then holds it returns it to
its sender as a non-delivery report, sent with the null reverse-path, and
the loop ends. Server A (mail.test) runs in the test's namespace, server B
(relay.test) in a second one, a computer of its own, joined by a veth pair
(documentation addresses only); both name themselves with a loopback
address and listen on their interface's address, as a stock Debian host
does."""
import os
import poplib
import secrets
import smtplib
import subprocess
import time

import twharness

A_ADDR, B_ADDR = "192.0.2.1", "192.0.2.2"
NAME_ADDR = "127.0.1.1"
_RUN = f"{os.getpid()}{secrets.token_hex(2)}"
NETNS = f"tw-loop-{_RUN}"
LINK, PEER_LINK = f"twl{_RUN}"[:15], f"twm{_RUN}"[:15]
# A retry period (the pace of each pass, as the second sight of the same
# message makes a server wait one) lasts 1.2 s.
TIME_SCALE = "0.02"
RELAYED = "Input SMTP Mail: HostName: 'loop.test', Mailbox: x;"


def run(*cmd):
    subprocess.run(cmd, check=True, capture_output=True, timeout=60)


def setUpModule():
    try:
        run("ip", "link", "add", LINK, "type", "veth", "peer", "name", PEER_LINK)
        run("ip", "netns", "add", NETNS)
        run("ip", "link", "set", PEER_LINK, "netns", NETNS)
        run("ip", "addr", "add", A_ADDR + "/24", "dev", LINK)
        run("ip", "link", "set", LINK, "up")
        run("ip", "-n", NETNS, "link", "set", "lo", "up")
        run("ip", "-n", NETNS, "addr", "add", B_ADDR + "/24", "dev", PEER_LINK)
        run("ip", "-n", NETNS, "link", "set", PEER_LINK, "up")
        # B's name, in the hosts file both computers read.
        with open("/etc/hosts", "a") as hosts:
            hosts.write("127.0.1.2 relay.test relay\n")
    except Exception:
        tearDownModule()  # unittest does not when this fails
        raise


def tearDownModule():
    subprocess.run(["ip", "netns", "del", NETNS], capture_output=True)
    subprocess.run(["ip", "link", "del", LINK], capture_output=True)


def mailbox(user, password):
    p = poplib.POP3(A_ADDR, 110, timeout=30)
    try:
        p.user(user)
        p.pass_(password)
        return [b"\r\n".join(p.retr(i + 1)[1]).decode("latin-1") for i in range(p.stat()[0])]
    finally:
        p.quit()


class MailLoop(twharness.ServerTestCase):
    def routing(self, po, *exceptions):
        po.korvopo("config", "routing", "--use-dns", "0", "--use-relay", "0", "--retry-minutes", "1",
                   *[arg for e in exceptions for arg in ("--exception", e)])

    def test_a_message_between_two_servers_naming_each_other_comes_back_after_the_bound(self):
        env = {"TW_TIME_SCALE": TIME_SCALE}
        self.po.add_user("bob", "bob-secret")
        self.routing(self.po, "loop.test=" + B_ADDR)
        a = self.start_server(extra_env=env)

        po_b = twharness.PostOffice()
        self.addCleanup(po_b.cleanup)
        self.routing(po_b, "loop.test=" + A_ADDR, "mail.test=" + A_ADDR)
        b = twharness.Server(po_b, extra_env=env, prefix=[
            "ip", "netns", "exec", NETNS, "unshare", "--uts",
            "sh", "-c", 'hostname relay.test && exec "$0" "$@"'])
        self.servers.append(b)
        b.wait_started()
        self.assertIn(f"MyHostName=relay.test, MyInternetAddress={B_ADDR}", b.texts())
        twharness.wait_listening(25, A_ADDR)
        twharness.wait_listening(110, A_ADDR)

        with smtplib.SMTP(A_ADDR, 25, local_hostname="client.test", timeout=60) as s:
            s.sendmail("bob@mail.test", ["x@loop.test"], "Subject: round and round\r\n\r\nbody\r\n")

        deadline = time.monotonic() + 400
        while not (reports := mailbox("bob", "bob-secret")):
            self.assertLess(time.monotonic(), deadline, "\n".join(a.texts()[-20:] + b.texts()[-20:]))
            time.sleep(0.5)
        self.assertEqual(len(reports), 1)
        lines = reports[0].split("\r\n")
        # A passes on the messages with an even count of Received lines, B
        # those with an odd one: B meets the 51st. Its report came to A over
        # SMTP with the null reverse-path; its From: line names B's
        # postmaster.
        self.assertEqual(lines[0], "Return-Path: <>")
        self.assertIn("From: postmaster@relay.test (postmaster@relay.test)", lines)
        self.assertIn("Subject: Undeliverable mail", lines)
        self.assertIn("------ Message for 'bob@mail.test' has been undelivered: "
                      "'Mail loop: more than 50 Received lines'.x@loop.test", lines)
        b.wait_for_line(r"^\(Input SMTP Mail\): Message '.*' has 51 Received lines, a mail loop: not sent on$")

        # The loop has ended: once each output worker has slept twice more
        # (every message in its queue was sent in between), nothing more went
        # round.
        def relayed():
            return sum(RELAYED in t for server in (a, b) for t in server.texts())
        self.assertEqual(relayed(), 51)
        for server in (a, b):
            for _ in range(2):
                server.wait_for_line(r"^ProcOutputSMTPMail: I am waking up$", after=server.mark())
        self.assertEqual(relayed(), 51)
        self.assertEqual(len(mailbox("bob", "bob-secret")), 1)


if __name__ == "__main__":
    twharness.main(address=NAME_ADDR)
