"""The JUnit report and its HTML summary block, asked for over XML-RPC."""
import os
import shutil
import subprocess
import sys
import unittest
import xml.dom.minidom
import xmlrpc.client

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "server"))
import serverutil as su  # noqa: E402

H = su.HOST


class Xunit(su.StandaloneServerCase):
    prefix = "lumo_xunit_"
    def setUp(self):
        super().setUp()
        self.me = {"clienthost": H, "pid": "1"}
        self.s.register_client(H, "1", "", "")

    def read(self, name):
        with open(os.path.join(self.dir, name), encoding="utf-8") as f:
            return f.read()

    def run_job(self):
        log = os.path.join(self.dir, "job.log")
        open(log, "w").close()
        me = self.me
        self.s.start_testsuite(dict(me, jobname="night <run>", submitter="me", archivefile="a.tgz"))
        self.s.start_batchrun(me)
        self.s.start_testscript(dict(me, logfilepath=log, taskid="T1"))
        self.s.start_commonsetup(dict(me, logfilepath=log, extra={"module": "suites.one.alpha"}))
        self.s.stop_commonsetup(dict(me, result={"value": "passed"}))
        self.s.start_testcase(dict(me, tcid="tc1", logfilepath=log, extra={"module": "two.alpha"}))
        self.s.stop_testcase(dict(me, result={"value": "failed"}))
        self.s.stop_testscript(me)
        self.s.stop_batchrun(me)
        self.s.stop_testsuite(me)

    def test_files_after_a_job(self):
        self.run_job()
        self.assertIn("generate_xunit", self.s.system.listMethods())
        self.assertIsNone(self.s.generate_xunit({"lorvan_url": "http://v/resultsviewer.faces?j=9"}))
        doc = xml.dom.minidom.parseString(self.read("xunit.xml"))
        suites = doc.getElementsByTagName("testsuite")
        self.assertEqual([s.getAttribute("name") for s in suites], ["001_alpha"])
        cases = doc.getElementsByTagName("testcase")
        self.assertEqual([c.getAttribute("name") for c in cases], ["001_commonSetup", "002_tc1"])
        failure = cases[1].getElementsByTagName("failure")[0]
        self.assertEqual(failure.getAttribute("message"), "Test failed")
        self.assertEqual(failure.firstChild.data,
                         " Please see the lorvan link to view the log: "
                         "http://v/Vuelog.jsp?j=9&t=T1&tc=tc1&top=tc")
        html = self.read("report.html")
        self.assertEqual(len(html.split("\n")), 24)
        self.assertIn('<a href="http://v/resultsviewer.faces?j=9">night &lt;run&gt;</a> (P: 1, Px: 0, \n', html)
        self.assertIn("F: 1,", html)
        self.assertIn("<b>Success Rate</b>: 50.00%", html)

    def test_xunit_xml_passes_the_junit_schema(self):
        # One testcase of each outcome, in two test scripts.
        log = os.path.join(self.dir, "job.log")
        open(log, "w").close()
        me = self.me
        self.s.start_testsuite(dict(me, jobname="night", submitter="me", archivefile="a.tgz"))
        self.s.start_batchrun(me)
        for taskid, results in (("T1", ("passed", "failed")), ("T2", ("errored", "skipped", "blocked"))):
            self.s.start_testscript(dict(me, logfilepath=log, taskid=taskid))
            for n, result in enumerate(results):
                self.s.start_testcase(dict(me, tcid="tc%d" % n, logfilepath=log, extra={"module": "m." + taskid}))
                self.s.stop_testcase(dict(me, result={"value": result}))
            self.s.stop_testscript(me)
        self.s.stop_batchrun(me)
        self.s.stop_testsuite(me)
        self.assertIsNone(self.s.generate_xunit())
        xmllint = shutil.which("xmllint")
        self.assertIsNotNone(xmllint, "xmllint is missing: run scripts/setup.sh")
        schema = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "junit.xsd")
        check = subprocess.run([xmllint, "--noout", "--schema", schema, os.path.join(self.dir, "xunit.xml")],
                               capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stderr)
        doc = xml.dom.minidom.parseString(self.read("xunit.xml"))
        self.assertEqual([s.getAttribute("skipped") for s in doc.getElementsByTagName("testsuite")], ["0", "2"])

    def test_left_out_struct_and_argument_count(self):
        self.run_job()
        self.assertIsNone(self.s.generate_xunit())
        first = (self.read("xunit.xml"), self.read("report.html"))
        self.assertIn("\n                night &lt;run&gt; (P: 1,", first[1])
        self.assertIsNone(self.s.generate_xunit({}))
        self.assertEqual(first[1], self.read("report.html"))
        for args in (({}, {}), ("text",), ({"lorvan_url": 7},)):
            with self.assertRaises(xmlrpc.client.Fault) as cm:
                self.s.generate_xunit(*args)
            self.assertEqual(cm.exception.faultCode, 1)
        log = su.messages(os.path.join(self.dir, "server.log"))
        self.assertIn("Generating xunit report files", log)
        self.assertTrue(any(m.startswith("Exception ") and "takes from 1 to 2 positional arguments" in m
                            for m in log))


if __name__ == "__main__":
    unittest.main()
