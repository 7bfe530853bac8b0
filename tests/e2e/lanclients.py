"""The real LAN clients of the end-to-end tests, each run once, timed and
required to be served: twlan on another computer (CLIENTB, an address of the
test's namespace), twlan and korvopo --lan on the server's own. A mixin of
twharness.ServerTestCase; the test keeps the times in self.served and has
added alice (password alice-pw)."""
import os
import subprocess
import time

TWLAN = os.environ.get("TW_TWLAN")


class RealLanClients:
    def twlan_b(self, *args, password="alice-pw"):
        cmd, env = self.po.other_computer(TWLAN)
        return self._served(cmd + list(args), password, env)

    def twlan_here(self, *args, password="alice-pw"):
        return self._served([TWLAN, *args], password, self.po.env)

    def korvopo_lan(self):
        return self._served([self.po.korvopo_path, "--lan", "MAIL", "--admin", "admin", "user", "list"],
                            "admin-secret", self.po.env)

    def _served(self, cmd, password, env):
        start = time.monotonic()
        r = subprocess.run(cmd, input=(password + "\n").encode(), env=env, capture_output=True, timeout=120)
        self.served.append((os.path.basename(cmd[0]), round(time.monotonic() - start, 2)))
        self.assertEqual(r.returncode, 0, f"{cmd}: {r.stderr.decode()}")
        return r.stdout

    def real_users(self):
        """One run of each real client; each must be served."""
        self.assertEqual(self.twlan_b("--user", "alice", "count").strip(), b"0")
        self.twlan_b("--admin", "admin", "count", password="admin-secret")
        self.assertIn(b"alice", self.korvopo_lan())
        self.twlan_here("--admin", "admin", "count", password="admin-secret")
        self.assertEqual(self.twlan_here("--user", "alice", "count").strip(), b"0")
