"""An outsider on the LAN against the running KORVOSERVER, with a raw UDP
client (lanraw.py) from an address of its own: under forged computer names
it takes as many passwordless sessions as it may and is then told
NETCMD_REJECT, while a real user's Connect from another address is still
answered; an answer nobody acknowledges is sent twice at most, and nothing
follows it."""
import os
import shutil
import subprocess
import tempfile

import lanraw
import twharness

TWLAN = os.environ.get("TW_TWLAN")
PROFILE = "&tw&cp&pr.0"


class LanOutsider(twharness.ServerTestCase):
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
        run = tempfile.mkdtemp(prefix="tw-lan-client-")
        self.addCleanup(shutil.rmtree, run, True)
        os.chmod(run, 0o700)
        env = dict(self.po.env, XDG_RUNTIME_DIR=run)
        r = subprocess.run([TWLAN, "--me", "CLIENTB", "--server", "MAIL", "--address", twharness.ADDRESS,
                            "--user", "alice", "count"], input=b"alice-pw\n", env=env, capture_output=True,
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


if __name__ == "__main__":
    twharness.main()
