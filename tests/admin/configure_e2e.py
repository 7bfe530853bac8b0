"""The store's settings dialog on a running server's post office: over TCP,
opened directly and through KORVOAdmin's wizard, and through the wizard's
first choice for this computer (the active post office, over the server's
administrator LAN session). A user added through the dialog can log on over
POP3 at once; two records changed together are both stored."""
import os
import poplib
import subprocess

import twharness


class ConfigureRunningServer(twharness.ServerTestCase):
    def setUp(self):
        super().setUp()
        self.server = self.start_server()
        twharness.wait_listening(3110)
        twharness.wait_listening(110)

    def add_user(self, how, user, display, password):
        """how: twconfigure's arguments before ADMIN USER DISPLAY."""
        r = subprocess.run([os.environ["TW_CONFIGURE"], *how, "admin", user, display],
                           input="admin-secret\n" + password + "\n", capture_output=True, text=True,
                           timeout=120, env=self.po.env)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn(user + "\t" + display + "\t", self.po.korvopo("user", "list").stdout)
        # The two records changed in the dialog are both stored.
        shown = self.po.korvopo("config", "show").stdout
        self.assertIn("routing.retry-minutes: 7\n", shown)
        self.assertIn("localdomain: " + user + ".example\n", shown)

        client = poplib.POP3(twharness.ADDRESS, 110, timeout=30)
        self.addCleanup(client.close)
        client.user(user)
        client.pass_(password)
        self.assertEqual(client.stat()[0], 0)
        client.quit()

    def test_a_user_added_in_the_dialog_logs_on_over_pop3(self):
        self.add_user([twharness.HOSTNAME], "dora", "Dora D", "dora's pw")

    def test_the_wizard_reaches_the_server_by_its_host_name(self):
        self.add_user(["--wizard", twharness.HOSTNAME], "eric", "Eric E", "eric pw")

    def test_the_wizard_administers_the_active_post_office_on_this_computer(self):
        self.server.wait_for_line(r"TW LAN: service enabled")
        self.add_user(["--here"], "fiona", "Fiona F", "fiona pw")


if __name__ == "__main__":
    twharness.main()
