"""The SMTP server on port 25 against real clients: swaks and Python's
smtplib, sending to local users, aliases and remote recipients."""
import poplib
import smtplib
import subprocess
import time

import twharness

HOST = twharness.HOSTNAME
ADDR = twharness.ADDRESS


def mailbox(user, password, want, timeout=60):
    """The messages of a user's maildrop over POP3 (each a list of lines),
    once it holds want of them: delivery runs on its own worker."""
    deadline = time.monotonic() + timeout
    while True:
        p = poplib.POP3(ADDR, 110, timeout=30)
        try:
            p.user(user)
            p.pass_(password)
            count = p.stat()[0]
            if count >= want or time.monotonic() > deadline:
                return [p.retr(i + 1)[1] for i in range(count)]
        finally:
            p.quit()
        time.sleep(0.2)


class Smtp(twharness.ServerTestCase):
    def setUp(self):
        super().setUp()
        self.po.enable_log()
        self.po.add_user("alice", "alice-secret")
        self.po.add_user("bob", "bob-secret")
        self.po.korvopo("alias", "add", "bob", "robert")
        self.po.korvopo("config", "localdomains", "example.test")
        self.server = self.start_server()
        twharness.wait_listening()

    def swaks(self, *args):
        return subprocess.run(["swaks", "--server", ADDR, "--port", "25", "--helo", "client.test",
                               "--timeout", "60", *args],
                              capture_output=True, text=True, timeout=120)

    def test_swaks_to_local_user_alias_and_remote(self):
        for to in ("alice@" + HOST, "robert@" + HOST.upper(), "alice@example.test", "bob",
                   "carol@remote.test", f"bob@{ADDR}"):
            with self.subTest(to=to):
                r = self.swaks("--from", "sender@client.test", "--to", to, "--body", "hello " + to)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIn(f"<-  250 {to} Recipient Ok", r.stdout)
                self.assertIn("<-  250 Data Ok", r.stdout)
        log = self.po.read_log()
        self.assertIn("> Reply: 250 Data Ok", log)
        # Local names reach their mailboxes; the remote one waits outbound.
        alice = mailbox("alice", "alice-secret", 2)
        bob = mailbox("bob", "bob-secret", 3)
        self.assertEqual(len(alice), 2)
        self.assertEqual(len(bob), 3)
        for lines in alice + bob:
            self.assertIn(b"Return-Path: <sender@client.test>", lines)
        self.assertIn(b"hello alice@example.test", [l for m in alice for l in m])

    def test_smtplib_mix_of_recipients_ehlo_and_help(self):
        with smtplib.SMTP(ADDR, 25, local_hostname="client.test", timeout=60) as s:
            code, text = s.ehlo()
            self.assertEqual(code, 250)
            self.assertEqual(text.decode().split("\n"),
                             ["client.test hello", "HELP", "SEND", "SAML", "SOML", "8BITMIME", "SIZE 0"])
            # smtplib strips the blanks that lead the continuation lines.
            self.assertEqual(s.help(),
                             b"Implemented command: HELO,MAIL,RCPT,DATA,RSET,\nSEND,SOML,SAML,HELP,NOOP,QUIT,\n"
                             b"parametrs BODY=(7BIT/8BITMIME) and SIZE=DDD for MAIL command")
            refused = s.sendmail("sender@client.test",
                                 ["alice@" + HOST, "robert@" + HOST, "dave@remote.test", "eve@other.test"],
                                 "Subject: mix\r\n\r\n.leading dot\r\nbody\r\n")
            self.assertEqual(refused, {})
            # The null sender goes through: a notice from another server.
            s.sendmail("", ["alice@" + HOST], "Subject: notice\r\n\r\nreturned\r\n")
            code, text = s.docmd("VRFY", "alice")
            self.assertEqual((code, text), (502, b"Command not implemented"))
        alice = mailbox("alice", "alice-secret", 2)
        bob = mailbox("bob", "bob-secret", 1)
        self.assertEqual((len(alice), len(bob)), (2, 1))
        mix = next(m for m in alice if b"Subject: mix" in m)
        # Stuffed by smtplib, unstuffed here, stuffed again by POP3 and
        # unstuffed by poplib: the line arrives as it was written.
        self.assertIn(b".leading dot", mix)
        self.assertTrue(any(l.startswith(b"Received: from client.test") for l in mix), mix)
        notice = next(m for m in alice if b"Subject: notice" in m)
        self.assertIn(b"Return-Path: <>", notice)

    def test_a_malformed_size_is_a_syntax_error_and_a_dotted_line_at_the_cap_is_taken(self):
        line = "." + "d" * 65535  # the longest line of text; smtplib sends it with two dots
        with smtplib.SMTP(ADDR, 25, local_hostname="client.test", timeout=60) as s:
            s.ehlo()
            for value in ("abc", "-1", "", "1e3", "123456789012345678901"):
                with self.subTest(size=value):
                    self.assertEqual(s.docmd("MAIL", f"FROM:<sender@client.test> SIZE={value}"),
                                     (501, b"Syntax error in parameters or arguments"))
            self.assertEqual(s.docmd("MAIL", "FROM:<sender@client.test> SIZE=4294967296"),
                             (552, b"Message size exceeds fixed maximum message size"))
            self.assertEqual(s.rset()[0], 250)
            s.sendmail("sender@client.test", ["alice@" + HOST], f"Subject: long\r\n\r\n{line}\r\nend\r\n")
            self.assertEqual(s.noop()[0], 250)
        maxline = poplib._MAXLINE
        poplib._MAXLINE = 2 * len(line)
        self.addCleanup(setattr, poplib, "_MAXLINE", maxline)
        alice = mailbox("alice", "alice-secret", 1)
        self.assertEqual(len(alice), 1)
        self.assertIn(line.encode(), alice[0])
        self.assertEqual(alice[0][-1], b"end")

    def test_a_mail_loop_report_to_a_local_sender_has_the_null_return_path(self):
        trace = "".join(f"Received: from h{i}.test by h{i + 1}.test; Mon, 1 Jan 2024 00:00:00 +0000\r\n"
                        for i in range(51))
        with smtplib.SMTP(ADDR, 25, local_hostname="client.test", timeout=60) as s:
            s.sendmail("bob@" + HOST, ["x@loop.test"], trace + "Subject: round and round\r\n\r\nbody\r\n")
        bob = mailbox("bob", "bob-secret", 1)
        self.assertEqual(len(bob), 1)
        self.assertEqual(bob[0][0], b"Return-Path: <>")
        self.assertIn(b"Subject: Undeliverable mail", bob[0])

    def test_unknown_command_is_refused_and_its_arguments_not_logged(self):
        with smtplib.SMTP(ADDR, 25, local_hostname="client.test", timeout=60) as s:
            code, text = s.docmd("AUTH", "PLAIN AGFsaWNlAGFsaWNlLXNlY3JldA==")
            self.assertEqual((code, text), (500, b"Syntax error, command unrecognized"))
            self.assertEqual(s.noop()[0], 250)
        log = self.po.read_log()
        self.assertIn("Command unrecognized: AUTH", log)
        self.assertNotIn("AGFsaWNl", log)


if __name__ == "__main__":
    twharness.main()
