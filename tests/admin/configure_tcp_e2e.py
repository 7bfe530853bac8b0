"""The store's settings dialog on a running server's post office over TCP,
opened directly and through KORVOAdmin's wizard: a user added through the
dialog can log on over POP3 at once."""
import os
import poplib
import subprocess

import twharness


class ConfigureOverTcp(twharness.ServerTestCase):
    def setUp(self):
        super().setUp()
        self.server = self.start_server()
        twharness.wait_listening(3110)
        twharness.wait_listening(110)

    def add_user(self, *how):
        user, display, password = how[-3:]
        r = subprocess.run([os.environ["TW_CONFIGURE"], *how[:-3], twharness.HOSTNAME, "admin", user, display],
                           input="admin-secret\n" + password + "\n", capture_output=True, text=True,
                           timeout=120, env=self.po.env)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn(user + "\t" + display + "\t", self.po.korvopo("user", "list").stdout)

        client = poplib.POP3(twharness.ADDRESS, 110, timeout=30)
        self.addCleanup(client.close)
        client.user(user)
        client.pass_(password)
        self.assertEqual(client.stat()[0], 0)
        client.quit()

    def test_a_user_added_in_the_dialog_logs_on_over_pop3(self):
        self.add_user("dora", "Dora D", "dora's pw")

    def test_the_wizard_reaches_the_server_by_its_host_name(self):
        self.add_user("--wizard", "eric", "Eric E", "eric pw")


if __name__ == "__main__":
    twharness.main()
