"""What the remote administration tests (korvopo --tcp, korvopo --lan) look
at afterwards: the post office file itself, and what the server serves."""
import poplib
import re
import subprocess
import time

import twharness


class AdminChecks:
    """A mixin for a twharness.ServerTestCase."""

    def users(self):
        """user list of the post office file itself."""
        return self.po.korvopo("user", "list").stdout

    def routing(self, *via):
        show = self.po.korvopo(*via, "config", "show", input="admin-secret\n").stdout
        return re.search(r"retry.*", show).group(0)

    def pop(self, user, password):
        client = poplib.POP3(twharness.ADDRESS, 110, timeout=30)
        self.addCleanup(client.close)
        client.user(user)
        client.pass_(password)
        return client

    def send_and_fetch(self, to, body, user, password, old_password):
        """swaks sends body to `to`; the old password no longer logs user
        on, the new one fetches the one message with that body."""
        r = subprocess.run(["swaks", "--server", twharness.ADDRESS, "--port", "25", "--helo", "client.test",
                            "--from", "sender@client.test", "--to", to + "@" + twharness.HOSTNAME,
                            "--body", body], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with self.assertRaises(poplib.error_proto):
            self.pop(user, old_password)
        deadline = time.monotonic() + 30
        while True:
            client = self.pop(user, password)
            count = client.stat()[0]
            if count or time.monotonic() > deadline:
                break
            client.quit()
            time.sleep(0.2)
        self.assertEqual(count, 1)
        self.assertIn(body.encode(), b"\n".join(client.retr(1)[1]))
        client.quit()
