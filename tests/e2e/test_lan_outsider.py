"""An outsider on the LAN against the running KORVOSERVER, with a raw UDP
client (lanraw.py) from addresses of its own: under forged computer names
it takes as many passwordless sessions as it may and is then told
NETCMD_REJECT, while a real user's Connect from another address is still
answered; an answer nobody acknowledges is sent twice at most, and nothing
follows it. Whatever it sends -- wrong passwords for alice and the
administrator, from one address or ten at 30 a second, requests and blocks
under a real client's name or the server's own -- the real twlan and korvopo
runs are served, and a client's blocks reach only that client."""
import os
import smtplib
import subprocess
import threading
import time

import lanclients
import lanraw
import twharness

TWLAN = lanclients.TWLAN
PROFILE = "&tw&cp&pr.0"
ADMIN_SESSION = "&tw&cp&po"
GET_COUNT = 21
REFUSALS = (lanraw.NO_USER, lanraw.BAD_PASSWORD, lanraw.REJECT)


class Flood:
    """Outsiders sending from a thread: send(i) every period seconds until
    stop(), which returns every datagram that came back to each of them
    (those of the last second included: a wrong password is answered a
    second late)."""

    def __init__(self, outsiders, period, send):
        self.outsiders, self.period, self.send = outsiders, period, send
        self.received = {id(o): [] for o in outsiders}
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _drain(self, wait=0):
        for o in self.outsiders:
            while True:
                b = o.receive(wait)
                if b is None:
                    break
                self.received[id(o)].append(b)

    def _run(self):
        i = 0
        next_at = time.monotonic()
        while not self.done.is_set():
            self.send(i)
            i += 1
            next_at += self.period
            self._drain()
            time.sleep(max(0, next_at - time.monotonic()))

    def stop(self):
        self.done.set()
        self.thread.join()
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            self._drain(0.1)
        return [self.received[id(o)] for o in self.outsiders]


class LanOutsider(lanclients.RealLanClients, twharness.ServerTestCase):
    def setUp(self):
        super().setUp()
        self.po.add_user("alice", "alice-pw")
        self.outsider = lanraw.Outsider(bind="127.0.0.2")
        self.addCleanup(self.outsider.close)

    def test_one_address_holds_its_share_and_a_real_user_is_still_answered(self):
        if not TWLAN:
            self.skipTest("TW_TWLAN is not set")
        server = self.start_server()
        held, rejected = 0, 0
        for i in range(300):
            name = "FORGED%d" % i
            self.outsider.connect(name, PROFILE)
            answer = self.outsider.answer(name, PROFILE, timeout=10)
            self.assertIn(answer, (lanraw.READY, lanraw.REJECT), name)
            if answer == lanraw.READY:
                held += 1
                rejected = 0
            else:
                rejected += 1
                if rejected == 3:
                    break
        self.assertEqual(held, 32)  # an eighth of the 256 LAN sessions
        server.wait_for_line(r"^Reject \(FORGED\d+,&tw&cp&pr\.0\)$")

        # A real user of another computer (its own address) is answered.
        cmd, env = self.po.other_computer(TWLAN)
        r = subprocess.run(cmd + ["--user", "alice", "count"], input=b"alice-pw\n", env=env, capture_output=True,
                           timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertEqual(r.stdout.strip(), b"0")
        # The outsider's sessions are still its own (a probe or two may come).
        self.outsider.connect("FORGED0", PROFILE)
        self.assertEqual(self.outsider.answer("FORGED0", PROFILE, timeout=10), lanraw.READY)

    def test_an_answer_nobody_acknowledges_is_sent_twice_at_most(self):
        # A tenth of the time: 400 ms for an acknowledgement.
        server = self.start_server(extra_env={"TW_TIME_SCALE": "0.1"})
        request = self.outsider.connect("SILENT", PROFILE)
        blocks = self.outsider.blocks(6)  # seven sends would take 2.8 s
        server.wait_for_line(r"Create ServerSession \(SILENT,&tw&cp&pr\.0\) failed")
        blocks += self.outsider.blocks(1)
        codes = [b.code for b in blocks if b.is_data]
        self.assertEqual(codes, [lanraw.READY, lanraw.READY], codes)
        sent = sum(8 + len(b.payload) for b in blocks)
        print(f"request of {request} bytes drew {len(blocks)} datagrams, {sent} bytes of blocks")

    def assert_only_refusals(self, blocks, what):
        """What reached an outsider: answers to its own requests, never a
        block of somebody's session."""
        for b in blocks:
            self.assertTrue(b.is_data and b.code in REFUSALS,
                            f"{what}: {b.path} length {b.length:#x} code {b.code}")

    def test_real_users_are_served_whatever_an_outsider_sends(self):
        if not TWLAN:
            self.skipTest("TW_TWLAN is not set")
        server = self.start_server()
        self.served = []

        # Wrong passwords once a second for alice and for the administrator.
        flood = Flood([self.outsider], 1.0, lambda i: (self.outsider.connect("EVIL", "alice", "guess%d" % i),
                                                        self.outsider.connect("EVIL", ADMIN_SESSION,
                                                                              "admin guess%d" % i)))
        server.wait_for_line(r"^Request for create ServerSession \(EVIL,&tw&cp&po\)$")
        for _ in range(2):
            self.real_users()
        [blocks] = flood.stop()
        self.assert_only_refusals(blocks, "guesser")
        self.assertIn(lanraw.BAD_PASSWORD, [b.code for b in blocks])  # answered all the same
        print("one guesser:", self.served)

        # Ten addresses, 30 wrong requests a second each.
        self.served = []
        ten = [lanraw.Outsider(bind="127.0.0.%d" % (10 + k)) for k in range(10)]
        for o in ten:
            self.addCleanup(o.close)
        flood = Flood(ten, 1 / 30, lambda i: [o.connect("GUESS%d" % k, ("alice", ADMIN_SESSION)[i % 2],
                                                        ("", "admin ")[i % 2] + "w%d" % i)
                                              for k, o in enumerate(ten)])
        server.wait_for_line(r"^Request for create ServerSession \(GUESS9,")
        time.sleep(1.5)  # every address has its requests in hand
        self.real_users()
        for blocks in flood.stop():
            self.assert_only_refusals(blocks, "one of ten")
        print("ten guessers:", self.served)

        # Requests under CLIENTB's name, and under the server's own.
        self.served = []
        as_server = lanraw.Outsider(bind="127.0.0.3")
        self.addCleanup(as_server.close)

        def forged(i):
            self.outsider.connect("CLIENTB", ("alice", ADMIN_SESSION)[i % 2], ("", "admin ")[i % 2] + "x%d" % i)
            as_server.connect("MAIL", ("alice", ADMIN_SESSION)[i % 2], ("", "admin ")[i % 2] + "x%d" % i)
            as_server.connect("MAIL", "&tw&cp&pr.%d" % (i % 40))
        flood = Flood([self.outsider, as_server], 0.05, forged)
        time.sleep(1.5)
        self.real_users()
        as_clientb, as_mail = flood.stop()
        self.assert_only_refusals(as_clientb, "under CLIENTB's name")
        self.assertEqual(as_mail, [])  # the server's name from the network is nobody's
        print("under CLIENTB's and the server's names:", self.served)

        # CLIENTB reads a long message while datagrams under its name come
        # from elsewhere: requests, probes and commands for its session.
        sent = (b"From: carol@client.test\r\nTo: alice@mail.test\r\nSubject: long\r\n\r\n" +
                b"".join(b"line %06d of a long message read over the LAN\r\n" % n for n in range(20000)))
        with smtplib.SMTP(twharness.ADDRESS, 25, timeout=30) as s:
            s.sendmail("carol@client.test", ["alice@mail.test"], sent)
        deadline = time.monotonic() + 60
        while self.twlan_b("--user", "alice", "count").strip() != b"1":
            self.assertLess(time.monotonic(), deadline, "the message never reached alice")
            time.sleep(0.3)

        def under_its_name(i):
            self.outsider.connect("CLIENTB", "alice", "x%d" % i)
            self.outsider.probe("CLIENTB", "alice")
            self.outsider.message("CLIENTB", "alice", GET_COUNT)
        flood = Flood([self.outsider], 0.05, under_its_name)
        cmd, env = self.po.other_computer(TWLAN)
        reader = subprocess.Popen(cmd + ["--user", "alice", "fetch", "0"], env=env,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = reader.communicate(b"alice-pw\n", timeout=120)
        [blocks] = flood.stop()
        self.assertEqual(reader.returncode, 0, err.decode())
        self.assertEqual(out, sent)
        self.assert_only_refusals(blocks, "during the read")


if __name__ == "__main__":
    twharness.main()
