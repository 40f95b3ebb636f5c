"""The test hierarchy driven over XML-RPC by a root client and child clients,
as the framework's processes drive it: starts and stops, stack sizes,
duplicate ids, misplaced requests in strict and lenient mode, and results
read back through the result queries."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "server"))
import serverutil as su  # noqa: E402

H = su.HOST
TC_CLASS = "<class 'halq.lumoreport.testscript.trialverdict.TrialVerdict'>"
SCRIPT_CLASS = "<class 'halq.lumoreport.testscript.TestScript'>"


def gone(pid):
    return "Client (host: %s, pid: %s) not registered with the server (or has been terminated)." % (H, pid)


class Events(su.StandaloneServerCase):
    prefix = "lumo_events_"
    def setUp(self):
        super().setUp()
        self.log = os.path.join(self.dir, "job.log")
        with open(self.log, "w") as f:
            f.write("0123456789")
        self.s.register_client(H, "100", "", "")

    # ---- helpers

    def client(self, pid, parent="100"):
        if pid != "100":
            self.s.register_client(H, pid, H, parent)
        return {"clienthost": H, "pid": pid}

    def req(self, c, **kw):
        return dict(c, **kw)

    def size(self):
        return self.s.get_stack_size({})

    def open_script(self, c, taskid="T1"):
        s = self.s
        s.start_testsuite(self.req(c, jobname="job", submitter="me", archivefile="job.zip"))
        s.start_batchrun(c)
        s.start_testscript(self.req(c, logfilepath=self.log, taskid=taskid))

    def warnings(self):
        return [m for m in su.messages(os.path.join(self.dir, "server.log")) if "_REQUEST." in m or "DUPLICATE" in m]

    # ---- the whole hierarchy

    def test_whole_hierarchy_from_root_and_child_clients(self):
        s, log = self.s, self.log
        root = self.client("100")
        s.start_testsuite(self.req(root, jobname="nightly", submitter="me", archivefile="a.zip"))
        s.start_clean(self.req(root, logfilepath=log))
        self.assertEqual(self.size(), 2)
        s.stop_clean(root)
        s.start_batchrun(root)
        self.assertEqual(self.size(), 2)

        # A script process: its first event lands in the batch run its parent opened.
        script = self.client("200")
        s.start_testscript(self.req(script, logfilepath=log, taskid="T1"))
        s.start_commonsetup(self.req(script, logfilepath=log, description="prepare"))
        s.start_sharedsubpart(self.req(script, name="connect"))
        s.start_trialstride(self.req(script, id="s1", index="1", name="outer", logfilepath=log, continue_=False))
        s.start_trialstride(self.req(script, id="s1", index="1", name="inner", logfilepath=log, continue_=True))
        self.assertEqual(self.size(), 2 + 5)
        s.stop_trialstride(self.req(script, result={"value": "PASSED"}))
        s.stop_trialstride(script)
        s.stop_sharedsubpart(self.req(script, result={"value": "PASSED", "mode": "override"}))
        s.stop_commonsetup(self.req(script, result={"value": "Passed", "mode": "auto"}))
        self.assertEqual(self.size(), 3)

        # A testcase process below the script process, and a subtest process below it.
        case = self.client("300", parent="200")
        s.start_testcase(self.req(case, tcid="tc1", logfilepath=log))
        s.start_trialpart(self.req(case, sectionid="setup", logfilepath=log))
        s.start_trialstride(self.req(case, id="s1", index="1", name="step", logfilepath=log, continue_=False))
        s.stop_trialstride(case)
        s.stop_trialpart(self.req(case, result={"value": "PASSED"}))
        sub = self.client("400", parent="300")
        s.start_subtest(self.req(sub, subtcid="st1", logfilepath=log))
        section = self.client("500", parent="400")
        s.start_trialpart(self.req(section, sectionid="check", logfilepath=log))
        s.add_checkpoint(self.req(section, name="ping", result="Pass"))
        s.set_attribute(self.req(section, description="checks the link"))
        self.assertEqual(self.size(), 3 + 1 + 1 + 1)
        s.stop_trialpart(self.req(section, result={"value": "passed"}))
        s.stop_subtest(self.req(sub, result={"value": "FAILED"}))
        s.stop_testcase(self.req(case, result={"value": "Passed"}))
        self.assertEqual(self.size(), 3)

        # Results come back lower-cased through the queries.
        self.assertEqual(s.get_tc_result(self.req(script, tcid="tc1")), "passed")
        self.assertEqual(s.get_subtc_result(self.req(script, subtcid="st1")), "failed")

        # The remaining common sections, each with a shared subsection.
        for start, stop in (("start_commonverify", "stop_commonverify"),
                            ("start_commonmodify", "stop_commonmodify"),
                            ("start_commoncleanup", "stop_commoncleanup")):
            getattr(s, start)(self.req(script, logfilepath=log))
            s.start_sharedsubpart(self.req(script, name="shared", logfilepath=log))
            s.stop_sharedsubpart(script)
            getattr(s, stop)(script)
        s.stop_testscript(script)
        self.assertEqual(self.size(), 2)

        # A second script; the same testcase id there is a new testcase.
        s.start_testscript(self.req(script, logfilepath=log, taskid="T2"))
        s.start_testcase(self.req(script, tcid="tc1", logfilepath=log))
        s.stop_testcase(self.req(script, result={"value": "BLOCKED"}))
        s.stop_testscript(script)
        s.stop_batchrun(root)
        s.stop_testsuite(root)
        self.assertEqual(self.size(), 0)
        self.assertEqual(s.get_results({}), {"T1": {"tc1.st1": "failed", "tc1": "passed"},
                                             "T2": {"tc1": "blocked"}})
        self.assertEqual(self.warnings(), [])

    def test_stop_from_child_with_empty_stack_stops_but_pops_nothing(self):
        s = self.s
        root = self.client("100")
        self.open_script(root)
        s.start_testcase(self.req(root, tcid="tc1", logfilepath=self.log))
        child = self.client("101")
        s.stop_testcase(self.req(child, result={"value": "passed"}))
        self.assertEqual(self.size(), 4)  # still on the parent's stack
        self.assertEqual(s.get_tc_result(self.req(child, tcid="tc1")), "passed")

    # ---- duplicates

    def test_duplicate_ids(self):
        s, log = self.s, self.log
        c = self.client("100")
        self.open_script(c)
        s.start_testcase(self.req(c, tcid="tc1", logfilepath=log))
        s.stop_testcase(c)
        # Strict: fault 111, the client is not terminated.
        f = self.fault(s.start_testcase, self.req(c, tcid="tc1", logfilepath=log, name="renamed"))
        self.assertEqual(f.faultCode, 111)
        self.assertEqual(f.faultString, "In process 100 on %s: DUPLICATE_ID. A TrialVerdict with ID tc1 already "
                         "exists in %s. Attributes of the existing one will be updated." % (H, "TestScript"))
        self.assertEqual(self.size(), 3)
        # A duplicate subtest is only a warning, in strict mode too.
        s.start_testcase(self.req(c, tcid="tc2", logfilepath=log))
        s.start_subtest(self.req(c, subtcid="st", logfilepath=log))
        s.stop_subtest(c)
        self.assertIsNone(s.start_subtest(self.req(c, subtcid="st", logfilepath=log)))
        self.assertEqual(self.size(), 4)
        self.assertIn("DUPLICATE_ID. A <class 'halq.lumoreport.testscript.subtrialverdict.SubTrialVerdict'> with "
                      "ID st already exists in Testcase(id=tc2). Attributes of the existing one will be updated.",
                      self.warnings())
        # Lenient: sections, shared subsections and steps answer nil and push nothing.
        s.set_mode({"mode": "lenient"})
        s.start_trialpart(self.req(c, sectionid="sec", logfilepath=log))
        s.start_trialstride(self.req(c, id="a", index="1", name="a", logfilepath=log, continue_=False))
        s.stop_trialstride(c)
        self.assertIsNone(s.start_trialstride(self.req(c, id="a", index="2", name="a", logfilepath=log,
                                                       continue_=False)))
        s.stop_trialpart(c)
        self.assertIsNone(s.start_trialpart(self.req(c, sectionid="sec", logfilepath=log)))
        self.assertEqual(self.size(), 4)
        s.stop_testcase(c)
        s.start_commonsetup(self.req(c, logfilepath=log))
        s.start_sharedsubpart(self.req(c, name="x"))
        s.stop_sharedsubpart(c)
        self.assertIsNone(s.start_sharedsubpart(self.req(c, name="x")))
        self.assertEqual(self.size(), 4)

    # ---- misplaced requests

    def test_strict_misplaced_start_terminates_caller_and_children(self):
        s, log = self.s, self.log
        c = self.client("100")
        self.open_script(c)
        s.start_testcase(self.req(c, tcid="tc1", logfilepath=log))
        s.start_trialpart(self.req(c, sectionid="setup", logfilepath=log))
        child = self.client("101")
        s.start_trialstride(self.req(child, id="s", index="1", name="s", logfilepath=log, continue_=False))
        f = self.fault(s.start_testcase, self.req(c, tcid="tc2", logfilepath=log))
        self.assertEqual(f.faultCode, 111)
        self.assertEqual(f.faultString, "In process 100 on %s: INVALID_START_REQUEST. Cannot start %s context "
                         "inside TrialPart(tag='setup', name='setup')." % (H, TC_CLASS))
        # Every context of the caller and of its child was closed; both are refused now.
        self.assertEqual(self.size(), 0)
        for pid in ("100", "101"):
            f = self.fault(s.start_testcase, self.req({"clienthost": H, "pid": pid},
                                                     tcid="x", logfilepath=log))
            self.assertEqual((f.faultCode, f.faultString), (108, gone(pid)))

    def test_strict_misplaced_stop(self):
        s = self.s
        c = self.client("100")
        self.open_script(c)
        f = self.fault(s.stop_testcase, c)
        self.assertEqual(f.faultCode, 111)
        self.assertEqual(f.faultString, "In process 100 on %s: INVALID_STOP_REQUEST. Received stop request for %s "
                         "in a TestScript context." % (H, TC_CLASS))
        self.assertEqual(self.size(), 0)
        self.assertEqual(self.fault(s.stop_testscript, c).faultCode, 108)

    def test_lenient_misplaced_start_is_ignored_and_stop_reconciles_the_stack(self):
        s, log = self.s, self.log
        s.set_mode({"mode": "LENIENT"})
        c = self.client("100")
        self.open_script(c)
        s.start_testcase(self.req(c, tcid="tc1", logfilepath=log))
        s.start_trialpart(self.req(c, sectionid="setup", logfilepath=log))
        self.assertIsNone(s.start_testcase(self.req(c, tcid="tc2", logfilepath=log)))
        self.assertIsNone(s.start_batchrun(c))
        self.assertEqual(self.size(), 5)
        # Stopping the script closes the section and the testcase first.
        self.assertIsNone(s.stop_testscript(c))
        self.assertEqual(self.size(), 2)
        self.assertIn("INVALID_STOP_REQUEST. Received stop request for %s in a TrialPart(tag='setup', "
                      "name='setup') context." % SCRIPT_CLASS, self.warnings())
        # The client is still served.
        s.start_testscript(self.req(c, logfilepath=log))
        self.assertEqual(self.size(), 3)

    def test_bad_requests_get_clear_faults(self):
        s = self.s
        c = self.client("100")
        self.open_script(c)
        cases = [
            (s.start_testcase, self.req(c, logfilepath=self.log), "Argument tcid not provided"),
            (s.start_trialstride, self.req(c, id="a", index="1", name="a", logfilepath=self.log,
                                           continue_="yes"), "continue_"),
            (s.start_testcase, {"tcid": "t", "logfilepath": self.log, "pid": "9", "clienthost": H}, gone("9")),
        ]
        for call, request, text in cases:
            with self.subTest(text=text):
                self.assertIn(text, self.fault(call, request).faultString)
        self.assertEqual(self.size(), 3)

    def test_values_read_later_are_refused_where_they_arrive(self):
        s, log = self.s, self.log
        c = self.client("100")
        self.open_script(c)
        s.start_testcase(self.req(c, tcid="tc1", logfilepath=log))
        s.start_trialpart(self.req(c, sectionid="s", logfilepath=log))
        cases = [
            (s.set_attribute, self.req(c, logfile={"begin": "abc"}),
             "log window begin must be a whole number from 0, not 'abc'"),
            (s.set_ancestor_initinfo, self.req(c, logfile={"size": None}), "NoneType"),
            (s.set_attribute, self.req(c, extra=None), "for extra"),
        ]
        for call, request, text in cases:
            with self.subTest(text=text):
                f = self.fault(call, request)
                self.assertEqual(f.faultCode, 1)
                self.assertIn(text, f.faultString)
        # Nothing bad was kept: the section stops, and a misplaced start
        # still closes the client down with fault 111.
        s.set_attribute(self.req(c, description="fine"))
        s.stop_trialpart(self.req(c, result={"value": "passed"}))
        f = self.fault(s.start_batchrun, c)
        self.assertEqual(f.faultCode, 111)
        self.assertEqual(self.size(), 0)


if __name__ == "__main__":
    unittest.main()
