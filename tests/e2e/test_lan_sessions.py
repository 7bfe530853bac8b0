"""LAN post-office sessions end to end, with twlan against the running
KORVOSERVER on the server's own computer: mail submitted over the LAN
reaches a local mailbox (POP3 reads it); mail that came in over SMTP is
fetched over the LAN byte for byte; the user lock is shared with POP3 both
ways; the server stops in order with a LAN session open, its client seeing
END; refusals. (test_lan_remote.py does the same from another computer.)"""
import os
import poplib
import shutil
import subprocess
import tempfile
import time
import unittest

import twharness

TWLAN = os.environ.get("TW_TWLAN")
PEER_NS = "tw-lan-peer-%d" % os.getpid()
SERVER_IP = "192.0.2.1"
CLIENT_IP = "192.0.2.2"


class LanSessions(twharness.ServerTestCase):
    def setUp(self):
        if not TWLAN:
            self.skipTest("TW_TWLAN is not set")
        super().setUp()
        self.po.add_user("alice", "alice-pw")
        self.po.add_user("bob", "bob-pw")
        self.files = tempfile.mkdtemp(prefix="tw-lan-")
        self.addCleanup(shutil.rmtree, self.files, True)

    def twlan(self, *args, password="alice-pw", remote=False, timeout=120, check=True):
        cmd = [TWLAN]
        env = dict(self.po.env)
        if remote:
            # Another computer: its own runtime folder, its own name.
            run = os.path.join(self.files, "client-run")
            os.makedirs(run, mode=0o700, exist_ok=True)
            env["XDG_RUNTIME_DIR"] = run
            cmd = ["ip", "netns", "exec", PEER_NS, TWLAN, "--me", "CLIENTB", "--server", "MAIL",
                   "--address", SERVER_IP]
        r = subprocess.run(cmd + list(args), input=((password + "\n") if password is not None else "").encode(),
                           env=env, capture_output=True, timeout=timeout)
        if check and r.returncode != 0:
            raise AssertionError(f"twlan {' '.join(args)} failed ({r.returncode}): {r.stderr.decode()}")
        return r

    def message(self, name, to, body):
        path = os.path.join(self.files, name)
        with open(path, "wb") as f:
            f.write(b"From: alice@mail.test\r\nTo: " + to.encode() + b"\r\nSubject: " + name.encode() +
                    b"\r\n\r\n" + body + b"\r\n")
        return path

    def pop_count(self, user, password, want, timeout=40):
        deadline = time.monotonic() + timeout
        while True:
            client = poplib.POP3(twharness.ADDRESS, 110, timeout=30)
            client.user(user)
            client.pass_(password)
            count = client.stat()[0]
            if count >= want or time.monotonic() > deadline:
                return client, count
            client.quit()
            time.sleep(0.3)

    def lan_count(self, want, remote=False, timeout=40):
        deadline = time.monotonic() + timeout
        while True:
            n = int(self.twlan("--user", "bob", "count", password="bob-pw", remote=remote).stdout)
            if n >= want or time.monotonic() > deadline:
                return n
            time.sleep(0.3)

    def test_local_submit_fetch_and_the_shared_user_lock(self):
        server = self.start_server()
        twharness.wait_listening(110)
        twharness.wait_listening(25)
        body = (b"over the LAN \xe9 " * 20 + b"\r\n") * 15
        self.twlan("--user", "alice.1", "put", self.message("to-bob", "bob@mail.test", body),
                   "alice@mail.test", "bob@mail.test")
        server.wait_for_line(r"SelfServ\\alice\.1: Message received, Length=\d+")
        client, count = self.pop_count("bob", "bob-pw", 1)
        self.assertEqual(count, 1)
        text = b"\r\n".join(client.retr(1)[1])
        client.quit()
        self.assertIn(b"Received: by ", text)
        self.assertIn(body.rstrip(b"\r\n"), text)

        # Over SMTP in, over the LAN out, byte for byte.
        sent = (b"From: carol@client.test\r\nTo: bob@mail.test\r\nSubject: via smtp\r\n\r\n" +
                bytes(range(32, 127)) * 40 + b"\r\n")
        import smtplib
        with smtplib.SMTP(twharness.ADDRESS, 25, timeout=30) as s:
            s.sendmail("carol@client.test", ["bob@mail.test"], sent)
        self.assertEqual(self.lan_count(2), 2)
        listing = self.twlan("--user", "bob", "list", password="bob-pw").stdout.decode().split("\n")
        self.assertEqual(listing[0], "2")
        fetched = [self.twlan("--user", "bob", "fetch", str(i), password="bob-pw").stdout for i in (0, 1)]
        via_smtp = [f for f in fetched if b"Subject: via smtp" in f]
        self.assertEqual(len(via_smtp), 1)
        # The text as it came in (the trace lines travel in the object).
        self.assertEqual(via_smtp[0], sent)
        # The size the list gives counts the trace lines too.
        sizes = sorted(int(line.split()[1]) for line in listing[1:] if line)
        self.assertTrue(all(size > len(f) for size, f in zip(sizes, sorted(fetched, key=len))), listing)

        # The user lock: a POP3 login is refused while the LAN holds bob...
        holder = subprocess.Popen([TWLAN, "--user", "bob", "activate", "wait-end", "60"], env=self.po.env,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        holder.stdin.write(b"bob-pw\n")
        holder.stdin.close()
        self.assertEqual(holder.stdout.readline().strip(), b"1")
        with self.assertRaises(poplib.error_proto):
            self.pop_count("bob", "bob-pw", 0)
        # ...and the LAN cannot take a user that POP3 holds. The shut-down
        # ends the holder's session: it sees END.
        server.stop()
        self.assertEqual(holder.stdout.readline().strip(), b"END")
        holder.wait(30)
        self.assertIn("Done ServerSession (SelfServ,bob)", "\n".join(server.texts()))

        server = self.start_server()
        twharness.wait_listening(110)
        client, _ = self.pop_count("bob", "bob-pw", 0)
        self.assertEqual(self.twlan("--user", "bob", "activate", password="bob-pw").stdout.strip(), b"0")
        client.quit()

    def test_refusals(self):
        self.start_server()
        for args, password, text in ((("--user", "alice"), "wrong", "wrong password"),
                                     (("--user", "nobody"), "x", "no such user"),
                                     (("--admin", "admin"), "bad", "wrong password")):
            r = self.twlan(*args, "count", password=password, check=False)
            self.assertEqual(r.returncode, 3, r.stderr)
            self.assertIn(text, r.stderr.decode())


if __name__ == "__main__":
    twharness.main()
