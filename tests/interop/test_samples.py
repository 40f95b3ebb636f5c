"""The sample programs: convoy_sim runs one whole job against a server of its
own (server log, report files, exit status, the server always stopped), and
the chain programs run against the stand-alone server (id options, ignored
arguments, children started without a shell and waited for, failures passed
up as exit status)."""
import ast
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "server"))
import serverutil as su  # noqa: E402

H = su.HOST
BIN = os.environ.get("LUMO_SAMPLE_BIN", os.path.join(os.path.dirname(su.LUMORUNNER)))
HANG_GUARD = 120  # seconds; a run that takes longer is a hang, not a slow run
NS = "{http://lumoreport.invalid/xml/schema/lumoreport}"
SAMPLE_ENV = ("LUMO_SAMPLE_DIR", "LUMO_SAMPLE_LAUNCHER", "LUMO_SAMPLE_LOGSDIR", "LUMO_SAMPLE_SUBMITTER",
              "LUMO_SAMPLE_DNSNAME", "LUMOCLIENT_PARENT_PID")

# Operations the job program calls that other parts of the server publish;
# until they are there the job must fail at the first of them, cleanly.
LATE_OPS = ("set_kalvo", "get_summary_detail", "generate_xml_reports")
PUBLISHED = set()


def setUpModule():
    d = tempfile.mkdtemp(prefix="lumo_samples_ops_")
    proc, port = su.start_standalone(d, "server.log")
    try:
        s = su.proxy(port)
        PUBLISHED.update(s.system.listMethods())
        s("close")()
    finally:
        proc.terminate()
        proc.wait()
        proc.stderr.close()
        shutil.rmtree(d, ignore_errors=True)


def first_missing_op():
    return next((op for op in LATE_OPS if op not in PUBLISHED), None)


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in SAMPLE_ENV}
    env.update(extra)
    return env


def run(argv, **env):
    return subprocess.run(argv, env=clean_env(**env), capture_output=True, text=True, timeout=HANG_GUARD)


def fixture(directory, name, body):
    """An executable Python program `name` in directory."""
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write("#!%s\nimport os, sys, time, subprocess\n%s\n" % (sys.executable, body))
    os.chmod(path, 0o755)
    return path


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def closed_port():
    with socket.socket() as sock:
        sock.bind((H, 0))
        return sock.getsockname()[1]


def details(text):
    return ET.fromstring(text.encode())


def kids(elt, tag):
    return elt.findall(NS + tag)


def tc_id(elt):
    return elt.find(NS + "initinfo/" + NS + "id").get("name")


def name(elt):
    return elt.find(NS + "name").text or ""


def result(elt):
    return elt.find(NS + "result").text


# ---------------------------------------------------------------- the job


class Job(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="lumo_job_")
        self.logsdir = os.path.join(self.dir, "logs")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_job(self, *args, **env):
        r = run([os.path.join(BIN, "convoy_sim"), "--logsdir", self.logsdir, *args], **env)
        m = re.search(r"report server pid (\d+)", r.stderr)
        if m:  # the server it started is gone, whatever happened
            self.assertFalse(su.alive(int(m.group(1))), r.stderr)
            log = su.messages(os.path.join(self.logsdir, "logfile.log"))
            self.assertIn("LumoReport server (pid %s) terminated." % m.group(1), log)
        return r

    def report(self, name):
        return os.path.join(self.logsdir, name)

    def test_whole_job(self):
        r = self.run_job("--dnsname", "kalvo.test", "--bogus", "&", LUMO_SAMPLE_SUBMITTER="alice")
        log = su.messages(self.report("logfile.log"))
        self.assertIn("LumoRunner logger initialized", log)
        self.assertTrue(su.ready_port(self.report("logfile.log")))
        missing = first_missing_op()
        entered = [m for m in log if m.startswith("############### Entering ")]
        if missing:
            # Not published yet: the job ends at that request, with a clear
            # error, no report files and the server stopped.
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertIn(missing, r.stderr)
            self.assertFalse(os.path.exists(self.report("ResultsDetails.xml")))
            # The chain runs between the results-database settings and the counters.
            ran_chain = missing != "set_kalvo"
            self.assertEqual(any("start_subtest" in m for m in entered), ran_chain)
            self.assertEqual(any("stop_batchrun" in m for m in entered), ran_chain)
            return

        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout.splitlines()
        self.assertEqual(out[1:], ["<class 'dict'>", "None"])
        counters = ast.literal_eval(out[0])
        self.assertEqual({k: v for k, v in counters.items() if v}, {"passed": 2, "failed": 1, "skipped": 1})

        root = details(read(self.report("ResultsDetails.xml")))
        suite = root.find(NS + "testsuite")
        self.assertEqual(suite.find(NS + "initinfo/" + NS + "submitter").text, "alice")
        chain, own = kids(suite.find(NS + "batchrun"), "testscript")
        # The chain's test script: its own testcase, then democase's with the
        # subtest of demosub and the two sections of the demosection programs.
        tcs = kids(chain, "testcase")
        self.assertEqual([(tc_id(t), result(t)) for t in tcs], [("some_tc_id2", "skipped"), ("testcase2", "failed")])
        (sub,) = kids(tcs[1], "subtest")
        self.assertEqual((tc_id(sub), result(sub)), ("subtest2", "passed"))
        self.assertEqual(sorted(name(s) for s in kids(sub, "section")), ["section1", "section2"])
        self.assertEqual(kids(tcs[0], "subtest"), [])
        # The job's own test script.
        (tc,) = kids(own, "testcase")
        self.assertEqual((tc_id(tc), result(tc)), ("some_tc_id1", "passed"))
        (section,) = kids(tc, "section")
        self.assertEqual(len(kids(section, "checkpoint")), 2)
        self.assertEqual(own.find(NS + "commonSetup/" + NS + "subSection/" + NS + "name").text, "comsubsec1")

        summary = ET.parse(self.report("ResultsSummary.xml")).getroot()
        got = {t: summary.find(t).text for t in ("passed", "failed", "skipped", "errored", "submitter")}
        self.assertEqual(got, {"passed": "1", "failed": "4", "skipped": "1", "errored": "0", "submitter": "alice"})

    def test_failing_chain_lets_the_job_finish_and_fails_it(self):
        if "set_kalvo" not in PUBLISHED:
            self.skipTest("set_kalvo is not published yet: the job ends before the chain")
        samples = os.path.join(self.dir, "samples")
        os.mkdir(samples)
        record = os.path.join(self.dir, "argv")
        fixture(samples, "demoscript", "open(%r, 'w').write(repr(sys.argv)); sys.exit(3)" % record)
        r = self.run_job("--sampledir", samples + "/")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("ended with status 3", r.stderr)
        port = str(su.ready_port(self.report("logfile.log")))
        self.assertEqual(ast.literal_eval(read(record)),
                         [samples + "/demoscript", "--port", port, "--servername", H, "&"])
        # The job went on with its own test script.
        log = su.messages(self.report("logfile.log"))
        self.assertIn("############### Entering stop_batchrun ###############", log)
        if first_missing_op():
            return
        root = details(read(self.report("ResultsDetails.xml")))
        (own,) = kids(root.find(NS + "testsuite/" + NS + "batchrun"), "testscript")
        self.assertEqual([tc_id(t) for t in kids(own, "testcase")], ["some_tc_id1"])

    def test_a_failing_link_fails_every_program_above_it_and_the_job(self):
        if "set_kalvo" not in PUBLISHED:
            self.skipTest("set_kalvo is not published yet: the job ends before the chain")
        links = ["demoscript", "democase", "demosub", "demosection"]
        # Each row: the failing link, and what every starter up the chain reports
        # (starter, program, status), the failing link's two runs included.
        rows = [
            ("demoscript", [("convoy_sim", "demoscript", 5)]),
            ("democase", [("convoy_sim", "demoscript", 1), ("demoscript", "democase", 5)]),
            ("demosub", [("convoy_sim", "demoscript", 1), ("demoscript", "democase", 1), ("democase", "demosub", 5)]),
            ("demosection", [("convoy_sim", "demoscript", 1), ("demoscript", "democase", 1),
                             ("democase", "demosub", 1), ("demosub", "demosection", 5),
                             ("demosub", "demosection", 5)]),
        ]
        reported = re.compile(r"^(\w+): '(\S+)[^']*' ended with status (\d+)$", re.M)
        for failing, expected in rows:
            with self.subTest(failing=failing):
                samples = tempfile.mkdtemp(prefix="samples_", dir=self.dir)
                for link in links:
                    if link == failing:
                        fixture(samples, link, "sys.exit(5)")
                    else:
                        os.symlink(os.path.join(BIN, link), os.path.join(samples, link))
                r = self.run_job("--sampledir", samples + "/")
                self.assertEqual(r.returncode, 1, r.stderr)
                got = sorted((who, os.path.basename(prog), int(status))
                             for who, prog, status in reported.findall(r.stderr))
                self.assertEqual(got, sorted(expected), r.stderr)
                # The job went on past the chain.
                log = su.messages(self.report("logfile.log"))
                self.assertIn("############### Entering stop_batchrun ###############", log)
                shutil.rmtree(self.logsdir, ignore_errors=True)

    def test_bad_settings_give_a_clear_error(self):
        blocker = os.path.join(self.dir, "file")
        open(blocker, "w").close()
        for args, status, text in [
            (["--logsdir", os.path.join(blocker, "logs")], 1, "convoy_sim:"),  # the server cannot log there
            (["--logsdir", ""], 2, "--logsdir"),
        ]:
            with self.subTest(args=args):
                r = run([os.path.join(BIN, "convoy_sim"), *args])
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(text, r.stderr)


# ---------------------------------------------------------------- the chain


class Chain(unittest.TestCase):
    """Chain programs started by the test, which plays their starter's client."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="lumo_chain_")
        self.proc, self.port = su.start_standalone(self.dir, "server.log")
        self.s = su.proxy(self.port)
        self.me = {"clienthost": H, "pid": str(os.getpid())}
        self.s.register_client(H, self.me["pid"], "", "")
        s, log = self.s, os.path.join(self.dir, "job.log")
        s.start_testsuite(dict(self.me, jobname="job", submitter="me", archivefile="a.zip"))
        s.start_batchrun(self.me)
        s.start_testscript(dict(self.me, logfilepath=log))

    def tearDown(self):
        self.s("close")()
        self.proc.terminate()
        self.proc.wait()
        self.proc.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def chain(self, program, *args, **env):
        return run([os.path.join(BIN, program), *args, "--port", str(self.port), "--servername", H, "&"], **env)

    def script(self):
        root = details(self.s.generate_resultsdetails(1))
        return root.find(NS + "testsuite/" + NS + "batchrun/" + NS + "testscript")

    def open_testcase(self, tcid="tc"):
        self.s.start_testcase(dict(self.me, tcid=tcid, logfilepath=os.path.join(self.dir, "job.log")))

    def test_id_options_and_ignored_arguments(self):
        ignored = ["-sid", "s9", "--subtcid", "y", "--sectionid", "z", "&"]
        cases = [("-t", "a"), ("--tcid", "b"), ("--tcid=c",), ("-td",), ("-t", "x", "--tcid", "e"), ()]
        for args in cases:
            r = self.chain("democase", *ignored, *args)
            self.assertEqual(r.returncode, 0, r.stderr)
        got = [tc_id(t) for t in kids(self.script(), "testcase")]
        self.assertEqual(got, ["a", "b", "c", "d", "e", ""])

        self.open_testcase()
        cases = [("-sid", "a"), ("-sid=b",), ("--sectionid", "c"), ("--sectionid=d",), ("-sid", "x", "--sectionid", "e"),
                 ("-t", "f", "-sid=g"), ()]
        for args in cases:
            r = self.chain("demosection", "--tcid", "q", "&", *args)
            self.assertEqual(r.returncode, 0, r.stderr)
        tc = kids(self.script(), "testcase")[-1]
        self.assertEqual(tc_id(tc), "tc")
        self.assertEqual([name(s) for s in kids(tc, "section")], ["a", "b", "c", "d", "e", "g", ""])
        self.assertEqual(self.s.get_stack_size({}), 4)  # only the test's own contexts are left open

    def test_subtest_waits_for_both_sections(self):
        # section1 starts 2 s late and section2 at once: the subtest must
        # still hold both, so it was closed only after both programs ended.
        samples = os.path.join(self.dir, "samples")
        os.mkdir(samples)
        real = os.path.join(BIN, "demosection")
        fixture(samples, "demosection",
                "if 'section1' in sys.argv: time.sleep(2)\nos.execv(%r, [%r] + sys.argv[1:])" % (real, real))
        self.open_testcase()
        r = self.chain("demosub", "--subtcid", "st", LUMO_SAMPLE_DIR=samples + "/")
        self.assertEqual(r.returncode, 0, r.stderr)
        (tc,) = kids(self.script(), "testcase")
        (sub,) = kids(tc, "subtest")
        self.assertEqual((tc_id(sub), result(sub)), ("st", "passed"))
        self.assertEqual([name(s) for s in kids(sub, "section")], ["section2", "section1"])
        self.assertEqual(kids(tc, "section"), [])

    def test_launcher_runs_every_child_without_a_shell(self):
        # A launcher that forks (not execs) the program: the children still
        # register below the program that started them.
        record = os.path.join(self.dir, "launched")
        launcher = fixture(self.dir, "launcher",
                           "open(%r, 'a').write(repr(sys.argv[1:]) + '\\n')\n"
                           "sys.exit(subprocess.call(sys.argv[1:]))" % record)
        r = self.chain("democase", "--tcid", "tc", LUMO_SAMPLE_LAUNCHER=sys.executable + "  " + launcher)
        self.assertEqual(r.returncode, 0, r.stderr)
        tail = ["--port", str(self.port), "--servername", H, "&"]
        launched = sorted(ast.literal_eval(line) for line in read(record).splitlines())
        self.assertEqual(launched, sorted([
            [os.path.join(BIN, "demosection"), "--sectionid", "section1", *tail],
            [os.path.join(BIN, "demosection"), "--sectionid", "section2", *tail],
            [os.path.join(BIN, "demosub"), "--subtcid", "subtest2", *tail],
        ]))
        (tc,) = kids(self.script(), "testcase")
        (sub,) = kids(tc, "subtest")
        self.assertEqual(sorted(name(s) for s in kids(sub, "section")), ["section1", "section2"])

    def test_failing_child_is_passed_up_after_closing(self):
        samples = os.path.join(self.dir, "samples")
        os.mkdir(samples)
        fixture(samples, "demosub", "sys.exit(5)")
        r = self.chain("democase", "-t", "tc", LUMO_SAMPLE_DIR=samples + "/")
        self.assertEqual(r.returncode, 1)
        self.assertIn("ended with status 5", r.stderr)
        # The requests after the child were still sent and the testcase closed.
        (tc,) = kids(self.script(), "testcase")
        self.assertEqual(result(tc), "failed")
        self.assertEqual(self.s.get_stack_size({}), 3)

    def test_child_that_cannot_start_ends_the_program(self):
        empty = os.path.join(self.dir, "empty")
        os.mkdir(empty)
        r = self.chain("democase", "-t", "tc", LUMO_SAMPLE_DIR=empty + "/")
        self.assertEqual(r.returncode, 1)
        self.assertIn("No such file or directory: '%s/demosub'" % empty, r.stderr)
        (tc,) = kids(self.script(), "testcase")
        self.assertEqual(result(tc), None)  # nothing after the failed start was sent

    def test_bad_command_lines_and_unreachable_server(self):
        prog = os.path.join(BIN, "demosection")
        closed = closed_port()
        for argv, env, text in [
            ([prog, "--servername", H], {}, "--port"),
            ([prog, "--port", str(self.port)], {}, "--servername"),
            ([prog, "--port", "abc", "--servername", H], {}, "--port"),
            ([prog, "--port", "70000", "--servername", H], {}, "1..65535"),
            ([prog, "--port", str(self.port), "--servername", H, "-sid"], {}, "sectionid"),
            ([prog, "--port", str(closed), "--servername", H], {}, "Connection refused"),
            ([prog, "--port", str(self.port), "--servername", H], {"LUMOCLIENT_PARENT_PID": "12ab"}, "LUMOCLIENT"),
            ([prog, "--port", str(self.port), "--servername", H], {"LUMOCLIENT_PARENT_PID": "999999999"}, "106"),
        ]:
            with self.subTest(argv=argv[1:], env=env):
                r = run(argv, **env)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(text, r.stderr)
                self.assertNotIn("Traceback", r.stderr)


if __name__ == "__main__":
    unittest.main()
