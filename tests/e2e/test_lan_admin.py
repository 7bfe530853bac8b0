"""The post office over the LAN: korvopo --lan against the running
KORVOSERVER's administrator LAN session, from the server's own computer.
What it changes is what the server then serves: a new user logs on over
POP3 with the password it was given, mail to a new alias reaches it. A
wrong administrator password is refused and changes nothing; no server
is a clear failure."""
import twharness
from admincheck import AdminChecks

# The computer name of the server's namespace, as the LAN knows it.
ADMIN = ("--lan", "MAIL", "--admin", "admin")


class LanAdmin(AdminChecks, twharness.ServerTestCase):
    def remote(self, *args, input="admin-secret\n", check=True, via=ADMIN):
        return self.po.korvopo(*via, *args, input=input, check=check)

    def test_changes_over_the_lan_are_what_the_server_serves(self):
        self.server = self.start_server()
        twharness.wait_listening(25)
        self.server.wait_for_line(r"TW LAN: service enabled")
        self.remote("user", "add", "carol", "--display", "Carol C", input="admin-secret\nfirst pw\n")
        self.remote("user", "passwd", "carol", input="admin-secret\nnew pass word\n", via=("--lan", ".",
                                                                                          "--admin", "admin"))
        self.remote("alias", "add", "carol", "caz")
        self.remote("config", "routing", "--retry-minutes", "9")

        self.assertIn("carol\tCarol C\tcaz", self.remote("user", "list").stdout)
        self.assertIn("carol\tCarol C\tcaz", self.users())
        self.assertEqual(self.routing(*ADMIN), self.routing())
        self.assertRegex(self.routing(), r"\b9\b")

        self.send_and_fetch("caz", "to the alias over the LAN", "carol", "new pass word", "first pw")

        # A user the server could not create (the name is taken) is a
        # failure, not a success.
        r = self.remote("user", "add", "carol", input="admin-secret\nother pw\n", check=False)
        self.assertEqual(r.returncode, 1)
        self.remote("user", "remove", "carol")
        self.assertNotIn("carol", self.users())

    def test_a_wrong_administrator_password_is_refused_and_changes_nothing(self):
        self.server = self.start_server()
        self.server.wait_for_line(r"TW LAN: service enabled")
        before = self.users(), self.routing()
        for args in (("user", "add", "eve"), ("config", "routing", "--retry-minutes", "3")):
            r = self.remote(*args, input="not the password\neve pw\n", check=False)
            self.assertEqual(r.returncode, 1)
            self.assertIn("refused the administrator", r.stderr)
        self.assertEqual((self.users(), self.routing()), before)

    def test_no_server_is_a_clear_failure(self):
        r = self.remote("user", "list", check=False)
        self.assertEqual(r.returncode, 1)
        self.assertIn("no Tarnwick server", r.stderr)


if __name__ == "__main__":
    twharness.main()
