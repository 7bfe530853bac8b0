"""scripts/run on a computer without a post office: it makes one under the
data folder, in a folder that is its owner's alone whatever the umask. The
build is left out (cmake does nothing here) and the server it starts at the
end is a stand-in that says how it was started."""
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class ScriptsRun(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tw-run-")
        self.addCleanup(shutil.rmtree, self.root, True)
        tools = os.path.join(self.root, "tools")
        bin_dir = os.path.join(self.root, "build", "bin")
        os.makedirs(tools)
        os.makedirs(bin_dir)
        self.write(os.path.join(tools, "cmake"), "#!/bin/sh\nexit 0\n")
        self.write(os.path.join(bin_dir, "KORVOSERVER"), "#!/bin/sh\necho \"server started: $*\"\n")
        os.symlink(os.environ["TW_KORVOPO"], os.path.join(bin_dir, "korvopo"))
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home, mode=0o700)
        self.env = dict(os.environ, HOME=self.home, TW_RUN_BUILD=os.path.join(self.root, "build"),
                        PATH=tools + os.pathsep + os.environ["PATH"],
                        XDG_CONFIG_HOME=os.path.join(self.home, "config"),
                        XDG_DATA_HOME=os.path.join(self.home, "data"))

    @staticmethod
    def write(path, text):
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)

    def run_script(self, umask):
        def child():
            os.umask(umask)
        return subprocess.run([os.path.join(ROOT, "scripts", "run"), "--flag"], input="run-secret\n",
                              env=self.env, preexec_fn=child, capture_output=True, text=True, timeout=300)

    def test_the_new_post_office_is_its_owners_alone_under_any_umask(self):
        for umask in (0o000, 0o022):
            with self.subTest(umask=oct(umask)):
                data = self.env["XDG_DATA_HOME"]
                shutil.rmtree(data, ignore_errors=True)
                shutil.rmtree(self.env["XDG_CONFIG_HOME"], ignore_errors=True)
                r = self.run_script(umask)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIn("server started: --flag", r.stdout)
                po = os.path.join(data, "Tarnwick", "Postoffice.tpo")
                for folder in (data, os.path.dirname(po)):
                    self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700, folder)
                self.assertEqual(stat.S_IMODE(os.stat(po).st_mode), 0o600)


if __name__ == "__main__":
    unittest.main(verbosity=2)
