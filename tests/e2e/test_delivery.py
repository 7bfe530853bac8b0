"""Outgoing delivery of the real KORVOSERVER to real peers: dnsmasq names the
mail exchangers (over TCP), Postfix's smtp-sink receives the mail. Messages
are put into the outgoing queue with twqueueout; the server's output worker
takes them from there."""
import os
import time

import twharness
from outgoing import DeafServer, OutgoingTestCase, SilentServer

DNS = "127.0.0.53"
SILENT_DNS = "127.0.0.54"  # takes questions and never answers
# A referral: nsd on REFERRING_DNS delegates remote.test to three name
# servers: nsd on NAMING_NS names its exchanger, SILENT_NS takes the question
# and never answers, and DEAF_NS drops every connection request.
REFERRING_DNS, NAMING_NS, SILENT_NS, DEAF_NS = "127.0.0.55", "127.0.0.56", "127.0.0.57", "127.0.0.58"
MX1, MX2, REFUSER, SENDER_MX, RELAY, EXCEPTION, DIRECT = (
    "127.0.0.21", "127.0.0.22", "127.0.0.23", "127.0.0.24", "127.0.0.25", "127.0.0.26", "127.0.0.27")
TEXT = b"From: bob@client.test\r\nTo: alice@remote.test\r\nSubject: outgoing\r\n\r\nfirst line\r\n.dot line\r\nlast\r\n"


class Delivery(OutgoingTestCase):
    TEXT = TEXT

    def setUp(self):
        super().setUp()
        self.start_peer("dns", ["dnsmasq", "--no-daemon", "--port=53", f"--listen-address={DNS}",
                                "--bind-interfaces", "--no-resolv", "--no-hosts",
                                "--mx-host=remote.test,mx1.remote.test,10",
                                "--mx-host=remote.test,mx2.remote.test,20",
                                "--mx-host=other.test,mx.other.test,10",
                                "--mx-host=client.test,mx.client.test,10",
                                f"--host-record=mx1.remote.test,{MX1}",
                                f"--host-record=mx2.remote.test,{MX2}",
                                f"--host-record=mx.other.test,{REFUSER}",
                                f"--host-record=mx.client.test,{SENDER_MX}"])
        self.po.enable_log()
        self.po.korvopo("config", "routing", "--use-dns", "1", "--use-relay", "0", "--dns", DNS,
                        "--retry-minutes", "1")

    # ---- tests

    def test_first_exchanger_gets_envelope_and_text(self):
        dump = self.sink(MX1)
        self.queue("bob@client.test", "alice@remote.test", "carol@remote.test")
        server = self.run_server()
        data = self.wait_dump(dump, b"last\n")
        self.assertIn(b"X-Mail-Args: <bob@client.test>", data)
        self.assertIn(b"X-Rcpt-Args: <alice@remote.test>", data)
        self.assertIn(b"X-Rcpt-Args: <carol@remote.test>", data)
        self.assertIn(b"X-Helo-Args: mail.test", data)
        # The sink stores lines with LF ends and the dot-stuffing undone.
        self.assertIn(b"Subject: outgoing\n\nfirst line\n.dot line\nlast\n", data)
        server.wait_for_line(r"Try connect to 'mx1\.remote\.test'\(127\.0\.0\.21\)")

    def test_falls_back_to_the_next_exchanger(self):
        dump = self.sink(MX2)
        self.queue("bob@client.test", "alice@remote.test")
        server = self.run_server()
        self.wait_dump(dump, b"first line")
        texts = server.texts()
        first = next(i for i, t in enumerate(texts) if "Try connect to 'mx1.remote.test'" in t)
        second = next(i for i, t in enumerate(texts) if "Try connect to 'mx2.remote.test'" in t)
        self.assertLess(first, second)

    def test_relay_host(self):
        self.po.korvopo("config", "routing", "--use-dns", "0", "--use-relay", "1", "--relay", RELAY)
        dump = self.sink(RELAY)
        self.queue("bob@client.test", "alice@remote.test")
        self.run_server()
        self.assertIn(b"X-Rcpt-Args: <alice@remote.test>", self.wait_dump(dump, b"first line"))

    def test_routing_exception(self):
        self.po.korvopo("config", "routing", "--exception", f"remote.test={EXCEPTION}")
        mx1 = self.sink(MX1)
        dump = self.sink(EXCEPTION)
        self.queue("bob@client.test", "alice@remote.test")
        self.run_server()
        self.wait_dump(dump, b"first line")
        self.assertFalse(os.path.exists(mx1) and os.path.getsize(mx1) > 0)

    def test_permanent_refusal_returns_a_report_to_the_sender(self):
        self.sink(REFUSER, "-f", "RCPT")
        reports = self.sink(SENDER_MX)
        self.queue("bob@client.test", "x@other.test")
        self.run_server()
        data = self.wait_dump(reports, b"Original message follows")
        # The null reverse-path: nothing ever answers a report.
        self.assertIn(b"X-Mail-Args: <>\n", data)
        self.assertIn(b"From: postmaster@mail.test (postmaster@mail.test)", data)
        self.assertIn(b"X-Rcpt-Args: <bob@client.test>", data)
        self.assertIn(b"Subject: Undeliverable mail", data)
        self.assertRegex(data, rb"------ Message for 'bob@client\.test' has been undelivered: '5\d\d [^']*'\.x@other\.test")

    def test_a_peer_that_is_down_gets_the_message_when_it_comes_back(self):
        self.queue("bob@client.test", "alice@remote.test")
        server = self.run_server()
        server.wait_for_line(r"All Connection failed")
        server.wait_for_line(r"ProcOutputSMTPMail: I want to sleep 1 min")
        dump = self.sink(MX2)
        data = self.wait_dump(dump, b"first line")
        self.assertEqual(data.count(b"first line"), 1)

    def test_three_days_without_a_server_returns_the_message(self):
        reports = self.sink(SENDER_MX)
        self.queue("bob@client.test", "alice@remote.test", age=3 * 24 * 3600 + 60)
        server = self.run_server()
        data = self.wait_dump(reports, b"Original message follows")
        self.assertIn(b"has been undelivered: 'Delivering Timeout'.alice@remote.test", data)
        self.assertIn(b"X-Mail-Args: <>\n", data)
        server.wait_for_line(r"Make Undelivered Message for bob@client\.test")

    def test_after_a_dns_time_out_the_domain_itself_is_still_tried(self):
        # The attempt's ten minutes (6 s here) go by waiting for the DNS
        # server; the domain itself, a name of /etc/hosts, is tried after.
        silent = SilentServer(SILENT_DNS, 53)
        self.addCleanup(silent.close)
        with open("/etc/hosts", "a") as hosts:
            hosts.write(f"{DIRECT} direct.test\n")
        self.po.korvopo("config", "routing", "--dns", SILENT_DNS)
        dump = self.sink(DIRECT)
        self.queue("bob@client.test", "alice@direct.test")
        server = self.run_server()
        data = self.wait_dump(dump, b"first line")
        self.assertIn(b"X-Rcpt-Args: <alice@direct.test>", data)
        self.assertGreaterEqual(silent.connections, 1)
        server.wait_for_line(r"Try directly connect to 'direct\.test'")
        self.assertFalse(any("All Connection failed" in t for t in server.texts()))

    def test_a_silent_or_unreachable_name_server_costs_the_exchanger_nothing(self):
        # At the server's own pace: each name server that does not answer
        # costs its own limit, and the exchanger that the answering one
        # names still gets the message within a minute, at the first attempt.
        silent = SilentServer(SILENT_NS, 53)
        self.addCleanup(silent.close)
        deaf = DeafServer(DEAF_NS, 53)
        self.addCleanup(deaf.close)
        self.nsd(REFERRING_DNS, "test",
                 "@ IN SOA ns.test. hostmaster.test. 1 3600 600 86400 300\n"
                 f"@ IN NS ns.test.\nns IN A {REFERRING_DNS}\n"
                 "remote IN NS ns2.remote.test.\nremote IN NS ns1.remote.test.\nremote IN NS ns3.remote.test.\n"
                 f"ns1.remote IN A {NAMING_NS}\nns2.remote IN A {SILENT_NS}\nns3.remote IN A {DEAF_NS}\n")
        self.nsd(NAMING_NS, "remote.test",
                 "@ IN SOA ns1.remote.test. hostmaster.remote.test. 1 3600 600 86400 300\n"
                 "@ IN NS ns1.remote.test.\n@ IN NS ns2.remote.test.\n@ IN NS ns3.remote.test.\n"
                 f"@ IN MX 10 mx.remote.test.\nmx IN A {MX1}\n"
                 f"ns1 IN A {NAMING_NS}\nns2 IN A {SILENT_NS}\nns3 IN A {DEAF_NS}\n")
        self.po.korvopo("config", "routing", "--dns", REFERRING_DNS)
        dump = self.sink(MX1)
        self.queue("bob@client.test", "alice@remote.test")
        server = self.start_server(extra_env={"TW_TIME_SCALE": "1"})
        server.wait_for_line(r"Sending SMTP Message: id=")
        data = self.wait_dump(dump, b"first line", timeout=60)
        self.assertIn(b"X-Rcpt-Args: <alice@remote.test>", data)
        texts = server.texts()
        for line in (f"Try connect to Dns Server '{SILENT_NS}'(ns2.remote.test)",
                     f"Try connect to Dns Server '{NAMING_NS}'(ns1.remote.test)",
                     f"Try connect to Dns Server '{DEAF_NS}'(ns3.remote.test)",
                     "Dns Server failed", "Connection to Dns Server failed",
                     f"Try connect to 'mx.remote.test'({MX1})"):
            self.assertIn(line, texts)
        self.assertEqual(silent.connections, 1)
        self.assertEqual(sum("Sending SMTP Message: id=" in t for t in texts), 1)
        self.assertFalse(any("Try directly connect" in t for t in texts))

    def test_an_exchanger_that_is_this_server_delivers_locally(self):
        import poplib
        # Exchangers that are this server are left out of the DNS answer; a
        # routing exception still names it.
        self.po.korvopo("config", "routing", "--exception", f"far.test={twharness.ADDRESS}")
        self.po.add_user("alice", "alice-secret")
        self.queue("bob@client.test", "alice@far.test")
        server = self.run_server()
        server.wait_for_line(r"PeerAddress equal SocketAddress, delivering to Incoming SMTP")
        # The worker may get there before the POP3 listener has bound.
        twharness.wait_listening(110)
        deadline = time.monotonic() + 60
        while True:
            p = poplib.POP3(twharness.ADDRESS, 110, timeout=30)
            try:
                p.user("alice")
                p.pass_("alice-secret")
                texts = [b"\r\n".join(p.retr(i + 1)[1]) for i in range(p.stat()[0])]
            finally:
                p.quit()
            if texts or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(len(texts), 1)
        self.assertIn(b"first line\r\n.dot line\r\nlast", texts[0])


if __name__ == "__main__":
    twharness.main()
