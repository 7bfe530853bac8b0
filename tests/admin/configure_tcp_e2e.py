"""The store's settings dialog on a running server's post office over TCP:
a user added through the dialog can log on over POP3 at once."""
import os
import poplib
import subprocess

import twharness


class ConfigureOverTcp(twharness.ServerTestCase):
    def test_a_user_added_in_the_dialog_logs_on_over_pop3(self):
        self.server = self.start_server()
        twharness.wait_listening(3110)
        twharness.wait_listening(110)
        r = subprocess.run([os.environ["TW_CONFIGURE"], twharness.HOSTNAME, "admin", "dora", "Dora D"],
                           input="admin-secret\ndora's pw\n", capture_output=True, text=True, timeout=120,
                           env=self.po.env)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("dora\tDora D\t", self.po.korvopo("user", "list").stdout)

        client = poplib.POP3(twharness.ADDRESS, 110, timeout=30)
        self.addCleanup(client.close)
        client.user("dora")
        client.pass_("dora's pw")
        self.assertEqual(client.stat()[0], 0)
        client.quit()


if __name__ == "__main__":
    twharness.main()
