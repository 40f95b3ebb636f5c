"""Command-line errors of the stand-alone server: each ends the program with a
failure status and its message before anything else happens."""
import os
import shutil
import subprocess
import tempfile
import unittest

import serverutil as su

PORT_MSG = "Port is not provided. Use -p or --port <value>"
DIR_MSG = "Logs directory path not provided. Use -d or --logsdir <value>"
FILE_MSG = "Log file name not provided. Use -f or --logfilename <value>"


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="lumo_cmdline_")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def run_server(self, *args):
        return subprocess.run([su.LUMORUNNER, *args], capture_output=True, text=True, timeout=60)

    def test_refused_command_lines(self):
        d = self.tmp
        cases = [
            ((), PORT_MSG),
            (("-p", "0", "-d", d, "-f", "s.log"), PORT_MSG),
            (("-p", "", "-d", d, "-f", "s.log"), PORT_MSG),
            (("--port", "0"), PORT_MSG),
            (("-p", "5000"), DIR_MSG),
            (("-p", "5000", "-d", "", "-f", "s.log"), DIR_MSG),
            (("-p", "5000", "-d", d), FILE_MSG),
            (("-p", "5000", "--logsdir", d, "--logfilename", ""), FILE_MSG),
            (("-p", "abc", "-d", d, "-f", "s.log"), "ValueError: invalid literal for int() with base 10: 'abc'"),
            (("-p", "abc"), "ValueError: invalid literal for int() with base 10: 'abc'"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                done = self.run_server(*args)
                self.assertNotEqual(done.returncode, 0)
                self.assertEqual(done.stderr.strip().splitlines()[-1], message)
                # Only the first failing check speaks.
                for other in (PORT_MSG, DIR_MSG, FILE_MSG):
                    if other != message:
                        self.assertNotIn(other, done.stderr)
        self.assertEqual(os.listdir(d), [])  # nothing was created

    def test_option_without_its_value(self):
        done = self.run_server("-d", self.tmp, "-f", "s.log", "-p")
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("--port", done.stderr)

    def test_help_names_the_options(self):
        done = self.run_server("--help")
        self.assertEqual(done.returncode, 0)
        for text in ("--verbose", "--port", "--logsdir", "--logfilename", "Increase output verbosity"):
            self.assertIn(text, done.stdout)

    def test_log_directory_that_cannot_be_created(self):
        blocker = os.path.join(self.tmp, "file")
        open(blocker, "w").close()
        done = self.run_server("-p", "1", "-d", os.path.join(blocker, "sub"), "-f", "s.log")
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("Not a directory", done.stderr)


if __name__ == "__main__":
    unittest.main()
