"""Summaries, run reports and report files over XML-RPC, at the points of a job
where the job runner asks for them."""
import os
import sys
import unittest
import xml.dom.minidom

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "server"))
import serverutil as su  # noqa: E402

H = su.HOST


class Reports(su.StandaloneServerCase):
    prefix = "lumo_reports_"
    def setUp(self):
        super().setUp()
        self.me = {"clienthost": H, "pid": "1"}
        self.s.register_client(H, "1", "", "")
        self.log = os.path.join(self.dir, "job.log")
        with open(self.log, "w") as f:
            f.write("x" * 100)

    def req(self, **more):
        return dict(self.me, **more)

    def run_scripts(self):
        """Suite and batch run open; one test script with a common setup and a
        testcase with a subtest and a section of two nested steps."""
        s, r = self.s, self.req
        s.start_testsuite(r(jobname="job1", submitter="me", archivefile="a.tgz"))
        s.set_initinfo(r(image="img", host="alpha"))
        s.start_batchrun(r())
        s.start_testscript(r(logfilepath=self.log, taskid="T1"))
        s.start_commonsetup(r(logfilepath=self.log))
        s.stop_commonsetup(r(result={"value": "passed"}))
        s.start_testcase(r(tcid="tc1", logfilepath=self.log, description="  d  ",
                           xref={"file": "/src/run_ports.job", "line": 3}))
        self.assertEqual(s.get_summary_detail(r()), None)
        s.start_subtest(r(subtcid="st1", logfilepath=self.log))
        s.stop_subtest(r(result={"value": "failed"}))
        s.start_trialpart(r(sectionid="section", name="s1", logfilepath=self.log))
        s.start_trialstride(r(id="a", index="1", name="a", logfilepath=self.log, continue_=False))
        s.start_trialstride(r(id="b", index="1.1", name="b", logfilepath=self.log, continue_=False))
        s.stop_trialstride(r(result={"value": "passed"}))
        s.stop_trialstride(r(result={"value": "passed"}))
        s.set_runinfo(r(diag="check the cable"))
        s.stop_trialpart(r(result={"value": "passed"}))
        s.stop_testcase(r(result={"value": "passed"}))
        counters = s.get_summary(r())
        s.stop_testscript(r())
        return counters

    def test_end_of_job_reports(self):
        s, r = self.s, self.req
        counters = self.run_scripts()
        self.assertEqual(counters["passed"], 2)
        self.assertEqual(counters["failed"], 1)

        # Script report while the batch run is the caller's context.
        rep = s.generate_script_report(r())
        script = rep["batchrun"][0]
        self.assertEqual(script["name"], "run_ports")
        self.assertEqual([t["name"] for t in script["testcases"]], ["commonSetup", "tc1"])
        tc = script["testcases"][1]
        self.assertEqual((tc["result"], tc["logfile"], tc["begin"]), ("PASSED", "job.log", 100))
        self.assertEqual(tc["sections"][0]["steps"],
                         [{"name": "a", "result": "PASSED",
                           "steps": [{"name": "b", "result": "PASSED", "steps": {}}]}])
        s.stop_batchrun(r())
        self.assertIsNone(s.generate_script_report(r()))

        # Diagnostics and the log view while the suite is the context.
        diag = s.generate_diagnostics_report(r())
        self.assertEqual(diag["suite"], {"name": "job1", "params": "", "testbed": None,
                                         "release": None, "image": "img"})
        case = diag["batchrun"][0]["testcases"][1]
        self.assertEqual((case["id"], case["description"]), ("tc1", "d"))
        self.assertEqual(case["sections"][0]["diags"], ["check the cable"])
        page = os.path.join(self.dir, "view.html")
        self.assertIsNone(s.generate_html_logs(r(file=page)))
        with open(page, encoding="utf-8") as f:
            self.assertIn("tc1", f.read())
        s.stop_testsuite(r())

        # Records for everyone, registered or not.
        summary = s.get_summary_test({})
        self.assertEqual(summary["order"], ["T1"])
        self.assertEqual([t["name"] for t in summary["T1"]], ["commonSetup", "tc1", "tc1.st1"])
        self.assertEqual(summary["T1"][1]["sections"][0]["steps"][0]["steps"][0]["steps"], [])
        rerun = s.get_rerun_info(None)
        self.assertEqual(rerun["T1"], {"commonSetup": {"name": "common_setup", "result": "PASSED"},
                                       "testcases": [{"name": "tc1", "result": "PASSED"}],
                                       "commonCleanup": {}, "testscript": "/src/run_ports.job"})

        # The two XML files hold exactly the documents.
        self.assertIsNone(s.generate_xml_reports({"clienthost": "elsewhere", "pid": "7", "kalvo": {}}))
        with open(os.path.join(self.dir, "ResultsDetails.xml"), encoding="utf-8") as f:
            self.assertEqual(f.read(), s.generate_resultsdetails(1))
        with open(os.path.join(self.dir, "ResultsSummary.xml"), encoding="utf-8") as f:
            text = f.read()
        self.assertEqual(text, s.generate_resultssummary())
        root = xml.dom.minidom.parseString(text).documentElement
        self.assertEqual((root.tagName, root.getAttribute("archiveFilename")), ("jobSummary", "a.tgz"))
        self.assertEqual(root.getElementsByTagName("host")[0].firstChild.data, "alpha")

        # get_summary and the two file requests are traced, the others not.
        log = "\n".join(su.messages(os.path.join(self.dir, "server.log")))
        for name in ("get_summary", "generate_xml_reports", "generate_html_logs"):
            self.assertIn("Entering %s #" % name, log)
        for name in ("get_summary_detail", "generate_script_report", "get_rerun_info"):
            self.assertNotIn("Entering %s #" % name, log)

    def test_summary_records_carry_the_extra_module(self):
        s, r = self.s, self.req
        s.start_testsuite(r(jobname="job1", submitter="me", archivefile="a.tgz"))
        s.start_batchrun(r())
        s.start_testscript(r(logfilepath=self.log, taskid="T1"))
        s.start_commonsetup(r(logfilepath=self.log, extra={"module": "pkg.setup"}))
        s.stop_commonsetup(r(result={"value": "passed"}))
        s.start_testcase(r(tcid="tc1", logfilepath=self.log, description="init",
                           xref={"file": "/src/job.py", "line": 1},
                           extra={"module": "pkg.cases", "description": "extra"}))
        s.stop_testcase(r(result={"value": "passed"}))
        s.start_testcase(r(tcid="tc2", logfilepath=self.log, description="init",
                           xref={"file": "/src/job.py", "line": 2}))
        s.set_attribute(r(extra={"module": "pkg.late"}))
        s.stop_testcase(r(result={"value": "passed"}))
        s.start_testcase(r(tcid="tc3", logfilepath=self.log, description="init",
                           xref={"file": "/src/job.py", "line": 3}))
        s.stop_testcase(r(result={"value": "passed"}))
        records = s.get_summary_test({})["T1"]
        self.assertEqual([(t["name"], t["module"], t["description"]) for t in records],
                         [("commonSetup", "pkg.setup", ""), ("tc1", "pkg.cases", "extra"),
                          ("tc2", "pkg.late", "init"), ("tc3", "", "init")])

    def test_refused_requests(self):
        s, r = self.s, self.req
        stranger = {"clienthost": "nowhere", "pid": "9"}
        for call in (s.get_summary, s.get_summary_detail, s.generate_script_report,
                     s.generate_diagnostics_report):
            self.assertEqual(self.fault(call, stranger).faultCode, 108)
        self.assertEqual(self.fault(s.generate_html_logs, dict(stranger, file="x")).faultCode, 108)
        for call, args in ((s.generate_resultssummary, (1,)), (s.get_summary_test, ()),
                           (s.get_rerun_info, (1, 2)), (s.generate_xml_reports, ({"pid": "1"},)),
                           (s.get_summary, (None,))):
            self.assertEqual(self.fault(call, *args).faultCode, 1, call)

        # Nothing open: zero counters, no page.
        self.assertEqual(s.get_summary(r())["passed"], 0)
        page = os.path.join(self.dir, "none.html")
        self.assertIsNone(s.generate_html_logs(r(file=page)))
        self.assertFalse(os.path.exists(page))

        # Diagnostics elsewhere than in the suite: fault 111 in strict mode, None in lenient.
        self.run_scripts()
        s.start_testscript(r(logfilepath=self.log, taskid="T2"))
        f = self.fault(s.generate_diagnostics_report, r())
        self.assertEqual(f.faultCode, 111)
        self.assertIn("In process 1 on %s: INVALID_OPERATION. Cannot ' generate diagnostics report ' in " % H,
                      f.faultString)
        # The log view of a test script fails and leaves the page file alone.
        with open(page, "w") as fh:
            fh.write("before")
        self.assertEqual(self.fault(s.generate_html_logs, r(file=page)).faultCode, 1)
        with open(page) as fh:
            self.assertEqual(fh.read(), "before")
        s.set_mode(r(mode="lenient"))
        self.assertIsNone(s.generate_diagnostics_report(r()))


if __name__ == "__main__":
    unittest.main()
