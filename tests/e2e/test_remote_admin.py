"""Remote administration: korvopo --tcp against the running KORVOSERVER's TW
port. What it changes is what the server then serves: swaks delivers to the
new alias, poplib fetches with the new password. A wrong administrator
password is refused with a clear message and changes nothing."""
import twharness
from admincheck import AdminChecks

ADMIN = ("--tcp", twharness.HOSTNAME, "--admin", "admin")


class RemoteAdmin(AdminChecks, twharness.ServerTestCase):
    def setUp(self):
        super().setUp()
        self.server = self.start_server()
        twharness.wait_listening(3110)
        twharness.wait_listening(25)

    def remote(self, *args, input="admin-secret\n", check=True):
        return self.po.korvopo(*ADMIN, *args, input=input, check=check)

    def test_changes_over_tcp_are_what_the_server_serves(self):
        self.remote("user", "add", "bob", "--display", "Bob B", input="admin-secret\nfirst pw\n")
        self.remote("user", "passwd", "bob", input="admin-secret\nnew pass word\n")
        self.remote("alias", "add", "bob", "bobby")
        self.remote("config", "routing", "--retry-minutes", "7")

        self.assertIn("bob\tBob B\tbobby", self.remote("user", "list").stdout)
        self.assertIn("bob\tBob B\tbobby", self.users())
        self.assertEqual(self.routing(*ADMIN), self.routing())
        self.assertRegex(self.routing(), r"\b7\b")

        self.send_and_fetch("bobby", "to the alias", "bob", "new pass word", "first pw")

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


if __name__ == "__main__":
    twharness.main()
