"""Starting the report server for the interop tests and reading its log."""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import xmlrpc.client

_BUILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "build")
LUMORUNNER = os.environ.get("LUMORUNNER", os.path.join(_BUILD, "bin", "lumorunner"))
SERVER_DRIVER = os.environ.get("SERVER_DRIVER", os.path.join(_BUILD, "tests", "server_driver"))
HOST = os.uname().nodename
READY = re.compile(r"LumoReport server \(port (\d+)\) ready to receive requests------------$")


def wait_for(predicate, timeout=30.0, what="condition"):
    """Polls until predicate() is true; fails after timeout (a hang guard, not a speed check)."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


def messages(path):
    """The message part of every line of a server log."""
    if not os.path.exists(path):
        return []
    out = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            parts = line.rstrip("\n").split(" - ", 3)
            out.append(parts[3] if len(parts) == 4 else line.rstrip("\n"))
    return out


def ready_port(path):
    for m in messages(path):
        hit = READY.search(m)
        if hit:
            return int(hit.group(1))
    return None


def start_standalone(logsdir, logfilename, *extra, port="5000", stdout=subprocess.DEVNULL):
    """Starts the stand-alone server; returns (process, bound port)."""
    proc = subprocess.Popen([LUMORUNNER, "-p", port, "-d", logsdir, "-f", logfilename, *extra],
                            stdout=stdout, stderr=subprocess.PIPE)
    path = os.path.join(logsdir, logfilename)

    def ready():
        if proc.poll() is not None:
            raise AssertionError("server ended early: " + proc.stderr.read().decode())
        return ready_port(path)

    return proc, wait_for(ready, what="the ready line")


def proxy(port):
    return xmlrpc.client.ServerProxy("http://%s:%d/RPC2" % (HOST, port), allow_none=True)


def process_title(pid):
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        return f.read().replace(b"\0", b" ").decode().strip()


def alive(pid):
    """True while the process exists and is not a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return False
    return state != "Z"


class FaultCase(unittest.TestCase):
    """A test case that can expect a request to fail."""

    def fault(self, call, *args):
        """The fault that call(*args) raises; the test fails when it raises none."""
        with self.assertRaises(xmlrpc.client.Fault) as cm:
            call(*args)
        return cm.exception


class StandaloneServerCase(FaultCase):
    """A stand-alone server of its own for each test, in a fresh directory.

    Subclasses set `prefix` (the directory's name prefix) and may set `env`,
    variables given to the server only ("{dir}" stands for the directory).
    setUp leaves the directory in self.dir, the process in self.proc and a
    proxy in self.s; tearDown stops the server and removes the directory."""

    prefix = "lumo_"
    env = {}

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix=self.prefix)
        saved = {k: os.environ.get(k) for k in self.env}
        os.environ.update({k: v.replace("{dir}", self.dir) for k, v in self.env.items()})
        try:
            self.proc, port = start_standalone(self.dir, "server.log")
        finally:
            for k, v in saved.items():
                if v is None:
                    os.environ.pop(k, None)
                else:
                    os.environ[k] = v
        self.s = proxy(port)

    def tearDown(self):
        self.s("close")()
        self.proc.terminate()
        status = self.proc.wait()
        errors = self.proc.stderr.read().decode(errors="replace")
        self.proc.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        # A server that ended before it was told to (a crash, a sanitizer
        # report) fails the test, with what it wrote on its error stream.
        self.assertIn(status, (0, -signal.SIGTERM), errors)
