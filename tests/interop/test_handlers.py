"""Handler sections, framework handler runs and the run and init information
setters driven over XML-RPC by a root client and a child client, as the
framework's processes drive them; the results-details document shows where
everything landed."""
import os
import sys
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "server"))
import serverutil as su  # noqa: E402

H = su.HOST
SECTION_CLASS = "<class 'halq.lumoreport.handlers.InfraHandlerSection'>"


class Handlers(su.StandaloneServerCase):
    prefix = "lumo_handlers_"
    def setUp(self):
        super().setUp()
        self.log = os.path.join(self.dir, "job.log")
        with open(self.log, "w") as f:
            f.write("0123456789")
        self.root = {"clienthost": H, "pid": "100"}
        self.s.register_client(H, "100", "", "")

    def req(self, c, **kw):
        return dict(c, **kw)

    def warnings(self):
        return [m for m in su.messages(os.path.join(self.dir, "server.log"))
                if m.startswith(("INVALID_", "DUPLICATE_", "NO_"))]

    def details(self):
        doc = ET.fromstring(self.s.generate_resultsdetails("100").encode("utf-8"))
        for e in doc.iter():  # the report namespace, left out below
            e.tag = e.tag.split("}")[-1]
        return doc

    def open_script(self, c):
        s = self.s
        s.start_testsuite(self.req(c, jobname="job", submitter="me", archivefile="job.zip"))
        s.start_batchrun(c)
        s.start_testscript(self.req(c, logfilepath=self.log, taskid="T1"))

    def test_a_whole_job_with_handlers_lands_in_the_report(self):
        s, root, log = self.s, self.root, self.log
        s.start_testsuite(self.req(root, jobname="job", submitter="me", archivefile="job.zip"))
        s.set_halq(self.req(root, path="/tree", version="5.1"))
        s.add_halq_packages(self.req(root, packages=[("core", "1.0"), ("net", "2.3")]))
        s.start_setuphandler(self.req(root, name="setup1"))
        s.set_runinfo(self.req(root, comment="setting up"))
        s.stop_setuphandler(root)
        s.start_batchrun(root)
        s.start_testscript(self.req(root, logfilepath=log, taskid="T1"))
        s.add_testscript_lumohandler(self.req(root, name="on_fail", criteria="fail.*", type="section"))
        s.start_pretesthandler(self.req(root, name="pre"))
        s.stop_pretesthandler(root)

        # A testcase process: its handler runs land in the testcase its
        # parent opened, on its own stack.
        s.register_client(H, "200", H, "100")
        child = {"clienthost": H, "pid": "200"}
        s.start_testcase(self.req(child, tcid="tc1", logfilepath=log))
        s.set_initinfo(self.req(child, swversion="9.9"))
        s.start_trialpart(self.req(child, sectionid="setup", logfilepath=log))
        s.start_lumohandler(self.req(child, name="on_fail", condition="fail.*"))
        s.add_ownfield(self.req(child, name="key", value="val"))
        s.stop_lumohandler(child)
        s.stop_trialpart(child)
        s.start_trialverdicthandler(self.req(child, name="verdict", logfilepath=""))
        s.stop_trialverdicthandler(child)
        s.set_ancestor_initinfo(self.req(child, pargs="-x"))
        s.stop_testcase(self.req(child, result={"value": "passed"}))
        self.assertEqual(s.get_stack_size({}), 3)
        self.assertEqual(self.warnings(), [])

        doc = self.details()
        suite = doc.find(".//testsuite")
        self.assertIsNotNone(suite)
        halq = suite.find("./initinfo/halq")
        self.assertEqual(halq.findtext("path"), "/tree")
        self.assertEqual([p.findtext("name") for p in halq.findall("package")], ["core", "net"])
        setup = suite.find("./setupHandler")
        self.assertEqual(setup.findtext("name"), "setup1")
        self.assertIn("setting up", ET.tostring(setup.find("runinfo"), encoding="unicode"))
        script = suite.find(".//testscript")
        self.assertEqual(script.find("./pretestHandler").findtext("name"), "pre")
        proc = script.find("./initinfo/lumohandler")
        self.assertEqual([proc.findtext(k) for k in ("name", "type", "criteria")], ["on_fail", "section", "fail.*"])
        tc = script.find(".//testcase")
        self.assertEqual(tc.find("./initinfo").findtext("swversion"), "9.9")
        verdict = tc.find("./trialverdictHandler")
        self.assertEqual(verdict.find("./initinfo/logfile").get("begin"), "10")
        run = tc.find(".//setup/lumohandler")
        self.assertEqual(run.findtext("condition"), "fail.*")
        self.assertEqual(run.find(".//ownField").get("name"), "key")

    def test_misplaced_and_duplicate_handler_sections(self):
        s, root = self.s, self.root
        self.open_script(root)
        s.start_posttesthandler(self.req(root, name="post"))
        s.stop_posttesthandler(root)
        f = self.fault(s.start_posttesthandler, self.req(root, name="post"))
        self.assertEqual(f.faultCode, 111)
        self.assertIn("DUPLICATE_INFRAHANDLER. A(n) posttestHandler InfraHandlerSection named 'post' already "
                      "exists in TestScript. ", f.faultString)
        self.assertEqual(s.get_stack_size({}), 3)

        s.set_mode({"mode": "lenient"})
        s.start_pretesthandler(self.req(root, name="pre"))
        self.assertIsNone(s.stop_posttesthandler(root))
        self.assertIsNone(s.start_lumohandler(self.req(root, name="x")))
        self.assertEqual(s.get_stack_size({}), 4)
        self.assertEqual(self.warnings()[-2:], [
            "INVALID_STOP_REQUEST. Received stop request for InfraHandlerSection(tag='posttestHandler', "
            "name='noname') in a InfraHandlerSection(tag='pretestHandler', name='pre') context.",
            "INVALID_START_REQUEST. Cannot start <class 'halq.lumoreport.handlers.LumoHandler'> context inside "
            "InfraHandlerSection(tag='pretestHandler', name='pre').",
        ])
        # Strict: a misplaced start closes and terminates the caller.
        s.set_mode({"mode": "strict"})
        f = self.fault(s.start_setuphandler, self.req(root, name="s"))
        self.assertEqual(f.faultCode, 111)
        self.assertIn("Cannot start %s context inside InfraHandlerSection" % SECTION_CLASS, f.faultString)
        self.assertEqual(s.get_stack_size({}), 0)
        self.assertEqual(self.fault(s.set_runinfo, root).faultCode, 108)

    def test_bad_requests_get_clear_faults_and_change_nothing(self):
        s, root = self.s, self.root
        self.open_script(root)
        cases = [
            (s.start_postrunhandler, self.req(root, name="p")),  # no logfilepath
            (s.start_pretesthandler, self.req(root, name=1)),
            (s.start_pretesthandler, self.req(root, name="p", logfilepath=3)),
            (s.add_ownfield, self.req(root, name="k", value=3)),
            (s.add_halq_packages, self.req(root, packages={"core": "1"})),
            (s.set_ancestor_initinfo, self.req(root, generations="1")),
            (s.set_ancestor_initinfo, self.req(root, generations=5)),
        ]
        for call, request in cases:
            with self.subTest(request=request):
                self.assertEqual(self.fault(call, request).faultCode, 1)
        f = self.fault(s.add_testscript_lumohandler, self.req(root, name="p", criteria="c", type="Section"))
        self.assertEqual((f.faultCode, f.faultString), (104, "Invalid option for a certain field/element"))
        f = self.fault(s.set_ancestor_initinfo, self.req(root, generations=4))
        self.assertIn("Object: testscript doesn't have parent on this level, max level reached: 3", f.faultString)
        self.assertEqual(s.get_stack_size({}), 3)
        script = self.details().find(".//testscript")
        self.assertEqual(script.findall("./pretestHandler"), [])
        self.assertEqual(script.findall("./initinfo/lumohandler"), [])


if __name__ == "__main__":
    unittest.main()
