"""Remote administration: korvopo --tcp against the running KORVOSERVER's TW
port. What it changes is what the server then serves: swaks delivers to the
new alias, poplib fetches with the new password. A wrong administrator
password is refused with a clear message and changes nothing. A server whose
TW places are all taken says it is busy, and connections that never log on
give their places back after a minute."""
import socket
import time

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


class FullServer(twharness.ServerTestCase):
    # The pre-logon minute is 12 s here, the ten idle minutes two.
    TIME_SCALE = "0.2"

    def hold_tw_places(self):
        """TW connections that never log on, three from each address (an
        address's share under 256 open files), until one is refused: the
        held ones and the refusal."""
        held = []
        for n in range(2, 40):
            for _ in range(3):
                s = socket.socket()
                s.bind((f"127.0.0.{n}", 0))
                s.connect((twharness.ADDRESS, 3110))
                s.settimeout(30)
                first = s.recv(64)
                if first != b"\x08OK Ready":
                    s.close()
                    return held, first
                held.append(s)
        raise AssertionError("no TW connection was refused")

    def test_korvopo_hears_busy_until_connections_without_logon_give_their_places_back(self):
        self.po.enable_log()
        self.start_server(open_files=256, extra_env={"TW_TIME_SCALE": self.TIME_SCALE})
        twharness.wait_listening(3110)
        start = time.monotonic()
        held, refusal = self.hold_tw_places()
        for s in held:
            self.addCleanup(s.close)
        # SMTP and POP3 keep their places: TW may take 18 of 24 (less the
        # probe of wait_listening while its session ends).
        self.assertIn(len(held), (17, 18))
        self.assertEqual(refusal, b"\x23ERR Too many connections, try later")

        admin = ("--tcp", twharness.HOSTNAME, "--admin", "admin")
        r = self.po.korvopo(*admin, "user", "list", input="admin-secret\n", check=False)
        self.assertEqual(r.returncode, 1)
        self.assertIn("the server is busy, try again later", r.stderr)
        self.assertNotIn("does not answer as a Tarnwick server", r.stderr)

        # Each held connection is closed a (scaled) minute after its greeting,
        # long before its ten minutes.
        for s in held:
            s.settimeout(max(1, start + 40 - time.monotonic()))
            self.assertEqual(s.recv(64), b"")
        self.assertLess(time.monotonic() - start, 40)
        r = self.po.korvopo(*admin, "user", "list", input="admin-secret\n")
        self.assertIn("admin", r.stdout)
        self.assertEqual(self.po.read_log().count("No logon within 60 s, session ends"), len(held))


if __name__ == "__main__":
    twharness.main()
