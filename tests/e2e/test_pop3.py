"""POP3 on port 110 of the real KORVOSERVER, fetched with Python's poplib and
with curl: what a client gets is exactly what was stored."""
import os
import poplib
import smtplib
import subprocess
import time

import twharness

# Stored text with bare LF and CRLF line ends, lines that begin with dots,
# and a last line without its end.
STORED = (b"From: Sender <sender@example.org>\r\nTo: alice@mail.test\r\nSubject: dots\n\r\n"
          b".hidden\r\n.\r\nplain\n..two\r\nlast")
# The same as a client must see it: every line with CR LF.
SEEN = (b"From: Sender <sender@example.org>\r\nTo: alice@mail.test\r\nSubject: dots\r\n\r\n"
        b".hidden\r\n.\r\nplain\r\n..two\r\nlast\r\n")
# poplib takes lines of up to 2048 bytes.
SECOND = b"Subject: second\r\n\r\n" + b"x" * 2000 + b"\r\nend\r\n"
PREFIX = "Return-Path: <sender@example.org>\n"


def lines(data):
    """The lines of a message as poplib hands them over."""
    return data.split(b"\r\n")[:-1]


class Pop3(twharness.ServerTestCase):
    def setUp(self):
        super().setUp()
        self.po.add_user("alice", "secret")
        self.po.add_user("bob", "b0b pass")
        self.po.enable_log()
        self.elements = [self.put("alice", STORED, PREFIX), self.put("alice", SECOND)]
        self.server = self.start_server()
        twharness.wait_listening(110)

    def put(self, user, text, prefix=None):
        tool = os.path.join(os.path.dirname(os.environ["TW_KORVOSERVER"]), "twputmail")
        args = [tool, user] + ([prefix] if prefix else [])
        result = subprocess.run(args, input=text, env=self.po.env, capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.decode().strip()

    def connect(self, user="alice", password="secret"):
        client = poplib.POP3(twharness.ADDRESS, 110, timeout=30)
        self.addCleanup(client.close)
        client.user(user)
        client.pass_(password)
        return client

    def curl(self, *args, user="alice:secret"):
        result = subprocess.run(["curl", "-s", "-S", "--max-time", "30", "-u", user, *args],
                                capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def test_poplib_sees_what_was_stored_and_deletes_at_quit(self):
        c = self.connect()
        self.assertEqual(c.getwelcome(), b"+OK POP3 server ready")
        size1, size2 = len(STORED), len(SECOND)
        self.assertEqual(c.stat(), (2, size1 + size2))
        self.assertEqual(c.list()[:2], (b"+OK 2 messages (%d octets)" % (size1 + size2),
                                        [b"1 %d" % size1, b"2 %d" % size2]))
        self.assertEqual(c.uidl()[1], [b"1 " + self.elements[0].encode(), b"2 " + self.elements[1].encode()])
        self.assertEqual(c.uidl(2), b"+OK 2 " + self.elements[1].encode())
        response, got, _ = c.retr(1)
        self.assertEqual(response, b"+OK %d octets" % size1)
        self.assertEqual(got, lines(PREFIX.replace("\n", "\r\n").encode() + SEEN))
        self.assertEqual(c.top(1, 0)[1], lines(PREFIX.replace("\n", "\r\n").encode() + SEEN.split(b"\r\n\r\n")[0]
                                               + b"\r\n\r\n"))
        self.assertEqual(c.top(2, 1)[1], [b"Subject: second", b"", b"x" * 2000])
        self.assertEqual(c.dele(2), b"+OK message 2 deleted")
        with self.assertRaisesRegex(poplib.error_proto, "message 2 already deleted"):
            c.retr(2)
        self.assertEqual(c.stat(), (1, size1))
        c.rset()
        self.assertEqual(c.stat(), (2, size1 + size2))
        c.dele(1)
        self.assertEqual(c.quit(), b"+OK Tarnwick POP3 server signing off")

        c = self.connect()
        self.assertEqual(c.stat(), (1, size2))
        self.assertEqual(c.retr(1)[1], lines(SECOND))
        c.quit()

        log = self.po.read_log()
        self.assertIn("> PASS ********", log)
        self.assertNotIn("secret", log)
        self.assertTrue(any("POP3-Server: Update 'alice'" in t for t in self.server.texts()))

    def test_a_second_logon_is_refused_while_the_first_is_in_its_session(self):
        first = self.connect()
        second = poplib.POP3(twharness.ADDRESS, 110, timeout=30)
        self.addCleanup(second.close)
        second.user("alice")
        with self.assertRaisesRegex(poplib.error_proto, "-ERR maildrop already locked"):
            second.pass_("secret")
        self.assertEqual(first.stat()[0], 2)
        # Another user is not held up.
        self.assertEqual(self.connect("bob", "b0b pass").stat(), (0, 0))
        first.quit()
        second.user("alice")
        self.assertEqual(second.pass_("secret"), b"+OK alice's maildrop has 2 messages (%d octets)"
                         % (len(STORED) + len(SECOND)))
        second.quit()

    def test_curl_lists_fetches_and_runs_commands(self):
        url = f"pop3://{twharness.ADDRESS}/"
        self.assertEqual(self.curl(url), b"1 %d\r\n2 %d\r\n" % (len(STORED), len(SECOND)))
        self.assertEqual(self.curl(url + "1"), PREFIX.replace("\n", "\r\n").encode() + SEEN)
        self.assertEqual(self.curl(url, "-X", "UIDL"),
                         b"1 %s\r\n2 %s\r\n" % (self.elements[0].encode(), self.elements[1].encode()))
        self.assertEqual(self.curl(url, "-X", "TOP 2 0"), b"Subject: second\r\n\r\n")
        # A line of any length goes out whole.
        long_line = b"." + b"y" * 99999
        self.put("alice", b"Subject: long\r\n\r\n" + long_line + b"\r\n.\r\n")
        self.assertEqual(self.curl(url + "3"), b"Subject: long\r\n\r\n" + long_line + b"\r\n.\r\n")
        result = subprocess.run(["curl", "-s", "--max-time", "30", "-u", "alice:wrong", url + "1"],
                                capture_output=True, timeout=60)
        self.assertNotEqual(result.returncode, 0)
        # curl ends each session with QUIT, which gives the lock back.
        self.assertEqual(self.connect().stat()[0], 3)


class SmtpToPop3(twharness.ServerTestCase):
    def test_a_message_sent_over_smtp_is_fetched_as_it_was_sent(self):
        self.po.add_user("alice", "secret")
        self.start_server()
        twharness.wait_listening(25)
        twharness.wait_listening(110)
        sent = [b"From: Sender <sender@client.test>", b"To: alice@" + twharness.HOSTNAME.encode(),
                b"Subject: round trip", b"", b".a line that begins with a dot", b".", b"..", b"end"]
        with smtplib.SMTP(twharness.ADDRESS, 25, local_hostname="client.test", timeout=60) as s:
            s.sendmail("sender@client.test", ["alice@" + twharness.HOSTNAME], b"\r\n".join(sent) + b"\r\n")
        # Local delivery runs on its own thread; each session sees the
        # maildrop as it was at its logon.
        deadline = time.monotonic() + 60
        while True:
            c = poplib.POP3(twharness.ADDRESS, 110, timeout=30)
            self.addCleanup(c.close)
            c.user("alice")
            c.pass_("secret")
            if c.stat()[0] == 1:
                break
            c.quit()
            self.assertLess(time.monotonic(), deadline, "the message never reached the mailbox")
            time.sleep(0.2)
        got = c.retr(1)[1]
        # The trace lines of delivery come first, then the text as it was sent.
        self.assertEqual(got[-len(sent):], sent)
        trace = got[:-len(sent)]
        self.assertTrue(trace and trace[0].startswith(b"Return-Path: <sender@client.test>"), trace)
        self.assertTrue(any(line.startswith(b"Received: from ") for line in trace), trace)
        c.quit()


if __name__ == "__main__":
    twharness.main()
