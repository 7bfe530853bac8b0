"""The output worker's queue with real peers: no message holds back the
others. nsd is the configured name server (its zone "test" names the
exchangers, refers two domains to name servers that never answer, and knows
no "nowhere.test"); smtp-sink takes, refuses or puts off the mail."""
import re
import smtplib
import time

import twharness
from outgoing import OutgoingTestCase, SilentServer

DNS = "127.0.0.60"
GOOD_MX, REFUSER, CLIENT_MX, LATER_MX, RELAY = "127.0.0.31", "127.0.0.32", "127.0.0.33", "127.0.0.34", "127.0.0.35"
SILENT_NS1, SILENT_NS2 = "127.0.0.41", "127.0.0.42"
# What one name server has before the server gives up on it, in seconds.
NAME_SERVER_WAIT = 15

ZONE = f"""@ IN SOA ns.test. hostmaster.test. 1 3600 600 86400 300
@ IN NS ns.test.
ns IN A {DNS}
good IN MX 10 mx.good.test.
mx.good IN A {GOOD_MX}
other IN MX 10 mx.other.test.
mx.other IN A {REFUSER}
client IN MX 10 mx.client.test.
mx.client IN A {CLIENT_MX}
later IN MX 10 mx.later.test.
mx.later IN A {LATER_MX}
slow IN NS ns1.slow.test.
slow IN NS ns2.slow.test.
ns1.slow IN A {SILENT_NS1}
ns2.slow IN A {SILENT_NS2}
slow2 IN NS ns1.slow2.test.
slow2 IN NS ns2.slow2.test.
ns1.slow2 IN A {SILENT_NS1}
ns2.slow2 IN A {SILENT_NS2}
"""


class OutputQueue(OutgoingTestCase):
    def setUp(self):
        super().setUp()
        self.nsd(DNS, "test", ZONE)
        self.po.enable_log()
        self.po.korvopo("config", "routing", "--use-dns", "1", "--use-relay", "0", "--dns", DNS,
                        "--retry-minutes", "1")

    def send(self, sender, rcpts, subject):
        with smtplib.SMTP(twharness.ADDRESS, 25, local_hostname="client.test", timeout=60) as s:
            s.sendmail(sender, rcpts, f"Subject: {subject}\r\n\r\nsome text\r\n")

    @staticmethod
    def sending(texts, host):
        """The ids of the attempts for host, in order."""
        found = []
        for t in texts:
            m = re.match(r"Sending SMTP Message: id='([^']*)', host='([^']*)'", t)
            if m and m.group(2) == host:
                found.append(m.group(1))
        return found

    def test_a_report_for_a_silent_domain_holds_nothing_behind_it(self):
        # bob writes to x@other.test, which refuses the recipient, and to
        # friend@client.test, whose exchanger is not there: the report for
        # bob waits for client.test, and a message behind it still goes.
        self.sink(REFUSER, "-f", "RCPT")
        good = self.sink(GOOD_MX)
        server = self.run_server()
        twharness.wait_listening()
        self.send("bob@client.test", ["x@other.test", "friend@client.test"], "to both")
        server.wait_for_line(r"Make Undelivered Message for bob@client\.test")
        # The report is queued behind bob's message for client.test: a pass
        # later, a message is queued behind both.
        server.wait_for_line(r"I am waking up", after=server.mark())
        self.send("carol@client.test", ["y@good.test"], "behind them")
        data = self.wait_dump(good, b"Subject: behind them", timeout=60)
        self.assertIn(b"X-Rcpt-Args: <y@good.test>", data)
        # The report waits for client.test, with an id of its own.
        waiting = server.wait_for_line(
            r"no server for 'client\.test' answered in this pass: id='([^']+)' waits for the next pass")
        self.assertNotIn(waiting.group(1), self.sending(server.texts(), "client.test"))

    def test_messages_that_come_back_let_the_one_behind_them_go_in_the_same_pass(self):
        # Four messages to a domain whose exchanger puts every recipient off
        # (4xx): each goes back into the queue. The fifth, for another
        # domain, goes in the same pass, before the first sleep.
        self.sink(LATER_MX, "-r", "RCPT")
        good = self.sink(GOOD_MX)
        for i in range(4):
            self.queue("bob@client.test", f"a{i}@later.test")
        self.queue("bob@client.test", "b@good.test")
        server = self.run_server()
        self.wait_dump(good, b"first line")
        server.wait_for_line(r"I want to sleep")
        texts = server.texts()
        first_sleep = next(i for i, t in enumerate(texts) if "I want to sleep" in t)
        before = texts[:first_sleep]
        later = self.sending(before, "later.test")
        self.assertEqual(len(later), 4, "\n".join(texts))
        self.assertEqual(len(self.sending(before, "good.test")), 1, "\n".join(texts))
        # twqueueout gives every message an id of its own.
        self.assertEqual(len(set(later + self.sending(before, "good.test"))), 5)

    def test_a_silent_domain_costs_one_wait_per_pass(self):
        # slow.test and slow2.test are referred to two name servers that take
        # the question and never answer. Four messages for slow.test and one
        # for slow2.test ahead of one for good.test cost one name server's
        # wait, at the server's own pace.
        silent = [SilentServer(SILENT_NS1, 53), SilentServer(SILENT_NS2, 53)]
        for s in silent:
            self.addCleanup(s.close)
        good = self.sink(GOOD_MX)
        for i in range(4):
            self.queue("bob@client.test", f"a{i}@slow.test")
        self.queue("bob@client.test", "b@slow2.test")
        self.queue("bob@client.test", "c@good.test")
        server = self.run_server(time_scale="1")
        server.wait_for_line(r"Sending SMTP Message: id='[^']*', host='slow\.test'")
        start = time.monotonic()
        self.wait_dump(good, b"first line", timeout=NAME_SERVER_WAIT + 45)
        self.assertLess(time.monotonic() - start, NAME_SERVER_WAIT + 10, "\n".join(server.texts()))
        texts = server.texts()
        # Each name server was asked once, by the first message.
        self.assertEqual([s.connections for s in silent], [1, 1])
        self.assertEqual(len(self.sending(texts, "slow.test")), 1)
        waiting = [t for t in texts if re.search(r"no server for 'slow\.test' answered in this pass: "
                                                 r"id='[^']+' waits for the next pass", t)]
        self.assertEqual(len(waiting), 3)
        for line in (f"Dns Server '{SILENT_NS1}'(ns1.slow2.test) did not answer in this pass: not asked again",
                     f"Dns Server '{SILENT_NS2}'(ns2.slow2.test) did not answer in this pass: not asked again"):
            self.assertIn(line, texts)

    def test_a_domain_that_does_not_exist_is_reported_at_the_first_attempt(self):
        reports = self.sink(CLIENT_MX)
        self.sink(REFUSER, "-f", "RCPT")
        self.queue("bob@client.test", "a@nowhere.test", "b@nowhere.test")
        server = self.run_server()
        data = self.wait_dump(reports, b"Original message follows")
        self.assertIn(b"X-Rcpt-Args: <bob@client.test>", data)
        self.assertIn(b"has been undelivered: 'Domain nowhere.test does not exist'.a@nowhere.test, b@nowhere.test",
                      data)
        # A report for a sender whose domain does not exist is dropped, not
        # tried again, and not answered with another one.
        self.queue("bob@nowhere.test", "x@other.test")
        dropped = server.wait_for_line(
            r"Report id='([^']+)' dropped: the domain 'nowhere\.test' of its recipient does not exist")
        mark = server.mark()
        server.wait_for_line(r"I am waking up", after=mark)
        server.wait_for_line(r"I am waking up", after=server.mark())
        texts = server.texts()
        attempts = self.sending(texts, "nowhere.test")
        self.assertEqual(len(attempts), 2, "\n".join(texts))
        self.assertEqual(attempts[1], dropped.group(1))
        self.assertFalse(any("Try directly connect to 'nowhere.test'" in t for t in texts))
        self.assertFalse(any("Make Undelivered Message" in t for t in texts[mark:]))

    def test_with_a_relay_host_the_relay_takes_mail_for_a_domain_that_does_not_exist(self):
        self.po.korvopo("config", "routing", "--use-relay", "1", "--relay", RELAY)
        relay = self.sink(RELAY)
        self.queue("bob@client.test", "a@nowhere.test")
        server = self.run_server()
        data = self.wait_dump(relay, b"first line")
        self.assertIn(b"X-Rcpt-Args: <a@nowhere.test>", data)
        server.wait_for_line(rf"Delivering to ProxyServer '{re.escape(RELAY)}'")


if __name__ == "__main__":
    twharness.main()
