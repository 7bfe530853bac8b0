"""The listener threads of the SMTP, POP3 and TW ports."""
import signal
import socket
import time

import twharness


def connects(port, timeout=10):
    """True when a connection to the server's address and port is taken."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((twharness.ADDRESS, port), timeout=5):
                return True
        except OSError:
            time.sleep(0.1)
    return False


class Listeners(twharness.ServerTestCase):
    def test_a_port_in_use_is_reported_from_its_thread_and_the_others_listen(self):
        busy = socket.socket()
        busy.bind((twharness.ADDRESS, 25))
        busy.listen(1)
        self.addCleanup(busy.close)
        server = self.start_server()
        texts = server.texts()
        self.assertIn("SMTP (port 25): service enabled", texts)
        server.wait_for_line(r"^Windows sockets for SMTP wasn't created, error #98$")
        self.assertTrue(connects(110))
        self.assertTrue(connects(3110))
        self.assertEqual(server.stop(signal.SIGTERM), 0)
        self.assertNotIn("Windows sockets for POP3 wasn't created", "\n".join(server.texts()))

    def test_listeners_stop_with_the_server_and_free_their_ports(self):
        server = self.start_server()
        self.assertTrue(connects(25))
        self.assertEqual(server.stop(signal.SIGTERM), 0)
        for port in (25, 110, 3110):
            # Nothing listens any more (connections of the run may linger in
            # TIME_WAIT, which the address reuse allows for).
            probe = socket.socket()
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            probe.bind((twharness.ADDRESS, port))
            probe.listen(1)
            probe.close()


if __name__ == "__main__":
    twharness.main()
