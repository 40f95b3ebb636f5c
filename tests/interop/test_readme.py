"""The README's Python session, run as written against a freshly started
stand-alone server: the session ends without error and every report file it
asks for is there, so the README cannot drift from the server."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "server"))
import serverutil as su  # noqa: E402

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
HEADING = "\n## Talking to the server from Python\n"
# What the session asks for, in the server's -d directory.
REPORTS = ("ResultsDetails.xml", "ResultsSummary.xml", "xunit.xml", "report.html", "kalvo.results", "logview.html")


def readme_session():
    """The first ```python block after the README's heading."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    _, found, after = text.partition(HEADING)
    block = re.search(r"^```python\n(.*?)^```$", after, re.S | re.M) if found else None
    if not block:
        raise AssertionError("README.md has no python block under" + HEADING.rstrip())
    return block.group(1)


def run_session(case, lumorunner):
    """Starts lumorunner in a fresh directory, runs the README session against
    it as `python3 session.py PORT DIR` and checks the report files."""
    work = tempfile.mkdtemp(prefix="lumo_readme_")
    case.addCleanup(shutil.rmtree, work, ignore_errors=True)
    logs = os.path.join(work, "logs")
    saved, su.LUMORUNNER = su.LUMORUNNER, lumorunner
    try:
        proc, port = su.start_standalone(logs, "server.log")
    finally:
        su.LUMORUNNER = saved

    def stop():
        proc.terminate()
        proc.wait()
        proc.stderr.close()

    case.addCleanup(stop)
    script = os.path.join(work, "session.py")
    with open(script, "w", encoding="utf-8") as f:
        f.write(readme_session())
    done = subprocess.run([sys.executable, script, str(port), "logs"], cwd=work,
                          capture_output=True, text=True, timeout=60)
    case.assertEqual(done.returncode, 0, done.stderr)
    for name in REPORTS:
        path = os.path.join(logs, name)
        case.assertTrue(os.path.isfile(path) and os.path.getsize(path) > 0, name)
    with open(os.path.join(logs, "ResultsDetails.xml"), encoding="utf-8") as f:
        details = f.read()
    case.assertIn('<id name="tc1">', details)
    case.assertIn('<result mode="auto">passed</result>', details)
    return done.stdout


class ReadmeSession(unittest.TestCase):
    def test_session_as_written(self):
        out = run_session(self, su.LUMORUNNER)
        self.assertIn("'passed': 1", out)


if __name__ == "__main__":
    unittest.main()
