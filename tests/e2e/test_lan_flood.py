"""Floods of LAN requests from many addresses against the running
KORVOSERVER, each flood a process of its own (lanraw.py, in its own process
group), while the real clients work: twlan as alice from another computer
(CLIENTB), twlan as the administrator on the server's computer, and
korvopo --lan. Requests for new sessions that nobody acknowledges (their
sources may be forged) hold no thread and no place; wrong passwords from
160 addresses wait behind the rightful users' checks; and a good Connect
replayed from another port of a client's own address leaves the session to
the client that works on it."""
import os
import signal
import subprocess
import sys
import time

import lanclients
import lanraw
import twharness

TWLAN = lanclients.TWLAN
LANRAW = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lanraw.py")


class LanFlood(lanclients.RealLanClients, twharness.ServerTestCase):
    def setUp(self):
        super().setUp()
        if not TWLAN:
            self.skipTest("TW_TWLAN is not set")
        self.po.add_user("alice", "alice-pw")
        self.served = []

    def start_flood(self, kind, addresses, rate):
        """lanraw.py's flood in a process group of its own, stopped with
        the test."""
        flood = subprocess.Popen([sys.executable, LANRAW, kind, "--addresses", str(addresses), "--rate", str(rate)],
                                 stdout=subprocess.PIPE, start_new_session=True)

        said = []

        def stop():
            if not said:
                if flood.poll() is None:
                    os.killpg(flood.pid, signal.SIGTERM)
                said.append(flood.communicate(timeout=30)[0].decode().strip())
            return said[0]
        self.addCleanup(stop)
        return stop

    def test_set_ups_nobody_acknowledges_keep_nobody_out(self):
        # Twelve addresses, 200 passwordless profile Connects a second each,
        # a new session name each time, nothing ever acknowledged.
        server = self.start_server()
        pid = server.proc.pid
        threads_before, rss_before = twharness.proc_status(pid, "Threads"), twharness.proc_status(pid, "VmRSS")
        stop = self.start_flood("setup", 12, 200)
        server.wait_for_line(r"^Request for create ServerSession \(FORGED11,")
        time.sleep(3)  # as many places as forged requests could ever hold are taken by now
        peak_threads = 0
        for _ in range(2):
            self.real_users()
            peak_threads = max(peak_threads, twharness.proc_status(pid, "Threads"))
        sent = stop()
        rss_after = twharness.proc_status(pid, "VmRSS")
        print(f"forged set-ups ({sent}): served {self.served}; threads {threads_before} -> {peak_threads}, "
              f"RSS {rss_before // 1024} -> {rss_after // 1024} MiB")
        # The requests held no thread: only the real users' sessions and the
        # check threads came.
        self.assertLess(peak_threads, threads_before + 24)

    def test_wrong_passwords_from_160_addresses_wait_behind_the_owners(self):
        server = self.start_server()
        stop = self.start_flood("password", 160, 10)
        server.wait_for_line(r"^Request for create ServerSession \(GUESS159,alice\)$")
        time.sleep(3)  # every address has had its wrong password, and its checks wait
        self.real_users()
        sent = stop()
        print(f"wrong passwords ({sent}) from 160 addresses: served {self.served}")

    def test_a_replayed_connect_leaves_the_session_to_its_client(self):
        server = self.start_server()
        cmd, env = self.po.other_computer(TWLAN)
        password, typed = os.pipe()
        os.write(typed, b"alice-pw\n")
        os.close(typed)
        start = time.monotonic()
        reader = subprocess.Popen(cmd + ["--user", "alice", "repeat", "30000", "count"], env=env,
                                  stdin=password, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        os.close(password)
        server.wait_for_line(r"^Create ServerSession \(CLIENTB,alice\) OK!$")
        # The same Connect, good password and all, from another port of
        # CLIENTB's address, while CLIENTB counts.
        replayer = lanraw.Outsider(bind=twharness.ADDRESS)
        self.addCleanup(replayer.close)
        for _ in range(5):
            replayer.connect("CLIENTB", "alice", "alice-pw")
            time.sleep(0.1)
        # Nothing of the session went to the replayer while CLIENTB counted.
        answered = [b.code for b in replayer.blocks(0.5) if b.is_data]
        still_counting = reader.poll() is None
        out, err = reader.communicate(timeout=120)
        print(f"30000 counts in {time.monotonic() - start:.2f} s")
        self.assertEqual(reader.returncode, 0, err.decode())
        self.assertEqual(out.split(), [b"0"] * 30000)
        self.assertTrue(still_counting, "counted before the replays were done: nothing was tried")
        self.assertEqual(answered, [])


if __name__ == "__main__":
    twharness.main()
