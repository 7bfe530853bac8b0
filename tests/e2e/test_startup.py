"""Start-up and shut-down of KORVOSERVER."""
import os
import re
import signal
import time

import twharness


class StartUp(twharness.ServerTestCase):
    def test_start_lines_second_copy_and_orderly_end(self):
        self.po.enable_log()
        first = self.start_server()
        texts = first.texts()
        host = texts.index(f"MyHostName={twharness.HOSTNAME}, MyInternetAddress={twharness.ADDRESS}")
        expected = ["SMTP (port 25): service enabled", "POP3 (port 110): service enabled",
                    "TW INET (port 3110): service enabled"]
        positions = [texts.index(t) for t in expected]
        lan = next(i for i, t in enumerate(texts) if t.startswith("TW LAN: service "))
        self.assertEqual(sorted(positions), positions)
        self.assertLess(host, positions[0])
        self.assertLess(positions[-1], lan)

        # A second copy ends at once and silently; the first goes on.
        second = twharness.Server(self.po)
        self.servers.append(second)
        rc = second.wait_exit(timeout=30)
        self.assertNotEqual(rc, 0)
        self.assertEqual(second.lines, [])
        self.assertEqual(second.errors, [])
        self.assertIsNone(first.proc.poll())

        self.assertEqual(first.stop(signal.SIGTERM), 0)
        self.assertIn("Server now will be shutdown", first.texts())
        log = self.po.read_log()
        self.assertTrue(log.startswith(" " + "=" * 78 + " \r\n === Init Protocol (Server)\r\n"), log[:200])
        self.assertRegex(log, r"LOG > KORVOLogInit Ok, Mask 0x3ff\(UnexpError\|Mail\|Inet\|Msg\|Security\|VKT\|LAN\|TW\|DialUp\)\r\n")
        self.assertRegex(log, r"IN > SMTP \(port 25\): service enabled\r\n")
        self.assertRegex(log, r" === Done Protocol\r\n === Server\r\n === \w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d\r\n"
                              r" =+ \r\n$")

    def test_sigint_ends_it_the_same_way(self):
        server = self.start_server()
        self.assertEqual(server.stop(signal.SIGINT), 0)
        self.assertIn("Server now will be shutdown", server.texts())


class NoPostOffice(twharness.ServerTestCase):
    create_postoffice = False

    def test_box_text_on_standard_error_and_failure_status(self):
        server = self.start_server(wait=False)
        rc = server.wait_exit(timeout=60)
        self.assertNotEqual(rc, 0)
        self.assertTrue(any("Postoffice Error: your tpo file may be corrupt or version mismatch, server stopped"
                            in line for line in server.errors), server.errors)


if __name__ == "__main__":
    twharness.main()
