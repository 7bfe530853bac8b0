"""Local delivery by the running server: messages sent in a loop while the
server is killed with SIGKILL each reach their mailbox exactly once after a
restart; a message to an unknown local user comes back to its sender as a
non-delivery report; "Return-Receipt-To" brings a receipt."""
import poplib
import signal
import smtplib
import threading
import time

import twharness

HOST = twharness.HOSTNAME
ADDR = twharness.ADDRESS


def fetch_all(user, password):
    """Every message of the maildrop, each as one text with CRLF lines."""
    p = poplib.POP3(ADDR, 110, timeout=30)
    try:
        p.user(user)
        p.pass_(password)
        count = p.stat()[0]
        return [b"\r\n".join(p.retr(i + 1)[1]).decode("latin-1") for i in range(count)]
    finally:
        p.quit()


def wait_for(user, password, predicate, timeout=120):
    """The maildrop once predicate(messages) holds (delivery runs on its own
    worker thread)."""
    deadline = time.monotonic() + timeout
    while True:
        messages = fetch_all(user, password)
        if predicate(messages) or time.monotonic() > deadline:
            return messages
        time.sleep(0.2)


def send(sender, to, subject, extra=""):
    text = f"Subject: {subject}\r\n{extra}\r\nbody of {subject}\r\n"
    with smtplib.SMTP(ADDR, 25, local_hostname="client.test", timeout=60) as s:
        s.sendmail(sender, [to], text)


class Delivery(twharness.ServerTestCase):
    def setUp(self):
        super().setUp()
        self.po.enable_log()
        self.po.add_user("alice", "alice-secret")
        self.po.add_user("bob", "bob-secret")

    def start(self):
        server = self.start_server()
        twharness.wait_listening(25)
        twharness.wait_listening(110)
        return server

    def test_killed_server_delivers_every_acknowledged_message_exactly_once(self):
        server = self.start()
        acknowledged = []
        stop = threading.Event()

        def sender():
            i = 0
            while not stop.is_set():
                subject = f"crash-{i:04d}"
                try:
                    send("bob@" + HOST, "alice@" + HOST, subject)
                except (OSError, smtplib.SMTPException):
                    return  # the server is gone: this one was not acknowledged
                acknowledged.append(subject)
                i += 1

        t = threading.Thread(target=sender)
        t.start()
        deadline = time.monotonic() + 120
        while len(acknowledged) < 40 and t.is_alive() and time.monotonic() < deadline:
            time.sleep(0.01)
        server.proc.send_signal(signal.SIGKILL)
        server.wait_exit(60)
        stop.set()
        t.join(120)
        self.assertGreaterEqual(len(acknowledged), 40)

        self.start()
        # The queue is worked in order: once a message sent now is delivered,
        # everything queued before it has been worked.
        send("bob@" + HOST, "alice@" + HOST, "marker")
        messages = wait_for("alice", "alice-secret", lambda ms: any("Subject: marker" in m for m in ms))
        subjects = [line[len("Subject: "):] for m in messages for line in m.split("\r\n")
                    if line.startswith("Subject: ")]
        self.assertIn("marker", subjects)
        for subject in acknowledged:
            self.assertEqual(subjects.count(subject), 1, subject)
        # A message whose reply was lost in the kill may be there, but once.
        for subject in set(subjects):
            self.assertEqual(subjects.count(subject), 1, subject)

    def test_unknown_local_user_gets_a_non_delivery_report_to_the_sender(self):
        self.po.korvopo("config", "nomailbox", "--mode", "2")
        self.start()
        send("bob@" + HOST, "nobody@" + HOST, "lost one")
        messages = wait_for("bob", "bob-secret", lambda ms: len(ms) >= 1)
        self.assertEqual(len(messages), 1)
        lines = messages[0].split("\r\n")
        # The report is stored as it was made, under the null reverse-path
        # it goes out with: no other trace lines.
        self.assertEqual(lines.pop(0), "Return-Path: <>")
        self.assertTrue(lines[0].startswith("Date: "), lines)
        self.assertRegex(lines[1], r"^Message-Id: MSG\d{12}#\d+@mail\.test$")
        self.assertEqual(lines[2:8], [
            f"From: postmaster@{HOST} (postmaster@{HOST})",
            "Subject: Undeliverable mail",
            f"To: bob@{HOST} (bob@{HOST})",
            "Auto-Submitted: auto-generated",
            "",
            f"------ Message for 'bob@{HOST}' has been undelivered: 'There is NO mailbox here'.nobody@{HOST}",
        ])
        self.assertEqual(lines[8], "      ------ Original message follows ------")
        self.assertEqual(lines[9], "Subject: lost one")
        # A message of its own, with an id of its own; the one it returns
        # keeps its id.
        returned = [line for line in lines[10:] if line.startswith("Message-Id: ")]
        self.assertEqual(len(returned), 1, lines)
        self.assertNotEqual(returned[0], lines[1])
        # The report itself is never answered: nothing else arrives anywhere.
        self.assertEqual(len(fetch_all("alice", "alice-secret")), 0)

    def test_return_receipt_to_brings_a_receipt(self):
        self.start()
        send("bob@" + HOST, "alice@" + HOST, "please confirm", f"Return-Receipt-To: <bob@{HOST}>\r\n")
        receipts = wait_for("bob", "bob-secret", lambda ms: len(ms) >= 1)
        self.assertEqual(len(receipts), 1)
        lines = receipts[0].split("\r\n")
        self.assertIn("Subject: Return-Receipt", lines)
        self.assertIn(f"From: postmaster@{HOST} (postmaster@{HOST})", lines)
        self.assertIn("Auto-Submitted: auto-generated", lines)
        self.assertIn("------ Message delivered to 'alice'.", lines)
        # An id of its own, in the server's form, not the answered message's.
        ids = [line for line in lines if line.startswith("Message-Id: ")]
        self.assertEqual(len(ids), 2, lines)
        self.assertRegex(ids[0], r"^Message-Id: MSG\d{12}#\d+@mail\.test$")
        self.assertNotEqual(ids[0], ids[1])
        delivered = fetch_all("alice", "alice-secret")
        self.assertEqual(len(delivered), 1)
        alice_lines = delivered[0].split("\r\n")
        self.assertEqual(alice_lines[0], f"Return-Path: <bob@{HOST}>")
        self.assertEqual(alice_lines[1], "Received: from client.test(Unverified) ([127.0.0.1])")
        self.assertEqual(alice_lines[2], f"   by {HOST} ([{ADDR}]) (Quorvane Tarnwick Server)")
        self.assertRegex(alice_lines[3], r"^   with ESMTP id MSG\d{12}#\d+@mail\.test; ")


if __name__ == "__main__":
    twharness.main()
