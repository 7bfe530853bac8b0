"""A post office on a disk of its own that fills up: SMTP refuses mail with
452, every deletion over POP3 is kept, and once the mail that filled it is
deleted the server takes messages as large again, without a restart."""
import os
import poplib
import smtplib
import subprocess
import time

import twharness

ADDR = twharness.ADDRESS
DISK_MB = 40
# Below the size at which a text being received is kept in a file beside the
# post office rather than in memory: the disk holds the store alone.
MESSAGE = b"Subject: filler\r\n\r\n" + (b"x" * 1022 + b"\r\n") * 1024
SMALL = b"Subject: small\r\n\r\n" + (b"y" * 1022 + b"\r\n") * 8


def send(message=MESSAGE):
    """Sends one message to alice; returns the reply to its text."""
    with smtplib.SMTP(ADDR, 25, local_hostname="client.test", timeout=120) as s:
        s.ehlo()
        s.mail("sender@client.test")
        s.rcpt("alice")
        try:
            return s.data(message)
        except smtplib.SMTPDataError as e:
            return e.smtp_code, e.smtp_error


def pop3(action):
    p = poplib.POP3(ADDR, 110, timeout=60)
    try:
        p.user("alice")
        p.pass_("alice-secret")
        return action(p)
    finally:
        p.quit()


class DiskFull(twharness.ServerTestCase):
    create_postoffice = False

    def setUp(self):
        super().setUp()
        data = os.path.dirname(self.po.path)
        # The test's own mount namespace: the small disk goes with it.
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={DISK_MB}m,mode=0700", "tw-disk", data], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", data])
        self.po.korvopo("create", self.po.path, "--name", "Small Disk", "--admin", "admin",
                        input="admin-secret\n")
        self.po.add_user("alice", "alice-secret")
        self.server = self.start_server()
        twharness.wait_listening()
        twharness.wait_listening(110)

    def stored(self):
        return pop3(lambda p: p.stat()[0])

    def fill(self, message):
        """Sends message until it is refused; returns how many were taken."""
        accepted = 0
        for _ in range(100000):
            code, text = send(message)
            if code != 250:
                break
            accepted += 1
        self.assertEqual((code, text), (452, b"Insufficient system storage"))
        return accepted

    def test_deleting_the_mail_that_filled_the_disk_makes_room_again(self):
        large = self.fill(MESSAGE)
        self.assertGreater(large, DISK_MB // 2)
        # What is left is taken by small messages, until none fits either.
        small = self.fill(SMALL)
        self.assertGreater(small, 0)
        accepted = large + small
        deadline = time.monotonic() + 60
        while self.stored() < accepted and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(self.stored(), accepted)

        # Everything deleted in one session: QUIT says +OK (poplib raises on
        # -ERR) only when every deletion was kept, and the mailbox is empty.
        p = poplib.POP3(ADDR, 110, timeout=60)
        p.user("alice")
        p.pass_("alice-secret")
        for n in range(1, p.stat()[0] + 1):
            p.dele(n)
        self.assertTrue(p.quit().startswith(b"+OK"))
        self.assertEqual(self.stored(), 0)

        # The same server takes a large message again, within a minute.
        deadline = time.monotonic() + 60
        while True:
            code, text = send()
            if code == 250 or time.monotonic() > deadline:
                break
            time.sleep(1)
        self.assertEqual((code, text), (250, b"Data Ok"))
        # And goes on taking them: the room is used again, message after message.
        for _ in range(large // 2):
            self.assertEqual(send(), (250, b"Data Ok"))


if __name__ == "__main__":
    twharness.main()
