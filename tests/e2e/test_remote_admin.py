"""Remote administration: korvopo --tcp against the running KORVOSERVER's TW
port. What it changes is what the server then serves: swaks delivers to the
new alias, poplib fetches with the new password. A wrong administrator
password is refused with a clear message and changes nothing."""
import poplib
import re
import subprocess
import time

import twharness

ADMIN = ("--tcp", twharness.HOSTNAME, "--admin", "admin")


class RemoteAdmin(twharness.ServerTestCase):
    def setUp(self):
        super().setUp()
        self.server = self.start_server()
        twharness.wait_listening(3110)
        twharness.wait_listening(25)

    def remote(self, *args, input="admin-secret\n", check=True):
        return self.po.korvopo(*ADMIN, *args, input=input, check=check)

    def users(self):
        """user list of the post office file itself."""
        return self.po.korvopo("user", "list").stdout

    def routing(self, *via):
        show = self.po.korvopo(*via, "config", "show", input="admin-secret\n").stdout
        return re.search(r"retry.*", show).group(0)

    def test_changes_over_tcp_are_what_the_server_serves(self):
        self.remote("user", "add", "bob", "--display", "Bob B", input="admin-secret\nfirst pw\n")
        self.remote("user", "passwd", "bob", input="admin-secret\nnew pass word\n")
        self.remote("alias", "add", "bob", "bobby")
        self.remote("config", "routing", "--retry-minutes", "7")

        self.assertIn("bob\tBob B\tbobby", self.remote("user", "list").stdout)
        self.assertIn("bob\tBob B\tbobby", self.users())
        self.assertEqual(self.routing(*ADMIN), self.routing())
        self.assertRegex(self.routing(), r"\b7\b")

        r = subprocess.run(["swaks", "--server", twharness.ADDRESS, "--port", "25", "--helo", "client.test",
                            "--from", "sender@client.test", "--to", "bobby@" + twharness.HOSTNAME,
                            "--body", "to the alias"], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

        with self.assertRaises(poplib.error_proto):
            self.pop("bob", "first pw")
        deadline = time.monotonic() + 30
        while True:
            client = self.pop("bob", "new pass word")
            count = client.stat()[0]
            if count or time.monotonic() > deadline:
                break
            client.quit()
            time.sleep(0.2)
        self.assertEqual(count, 1)
        self.assertIn(b"to the alias", b"\n".join(client.retr(1)[1]))
        client.quit()

    def test_a_wrong_administrator_password_is_refused_and_changes_nothing(self):
        before = self.users(), self.routing()
        for args in (("user", "add", "eve"), ("config", "routing", "--retry-minutes", "3")):
            r = self.remote(*args, input="not the password\neve pw\n", check=False)
            self.assertEqual(r.returncode, 1)
            self.assertIn("refused the administrator", r.stderr)
        self.assertEqual((self.users(), self.routing()), before)

        r = self.remote("create", "/tmp/x.tpo", "--name", "X", "--admin", "a", check=False)
        self.assertEqual(r.returncode, 1)
        self.assertIn("cannot be done over --tcp", r.stderr)

    def pop(self, user, password):
        client = poplib.POP3(twharness.ADDRESS, 110, timeout=30)
        self.addCleanup(client.close)
        client.user(user)
        client.pass_(password)
        return client


if __name__ == "__main__":
    twharness.main()
