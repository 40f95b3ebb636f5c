"""The results-details document fetched over XML-RPC after a small job."""
import os
import sys
import unittest
import xml.dom.minidom
import xmlrpc.client

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "server"))
import serverutil as su  # noqa: E402

H = su.HOST


class ResultsDetails(su.StandaloneServerCase):
    prefix = "lumo_details_"
    def setUp(self):
        super().setUp()
        self.me = {"clienthost": H, "pid": "1"}
        self.s.register_client(H, "1", "", "")

    def run_job(self, comment):
        log = os.path.join(self.dir, "job.log")
        with open(log, "w") as f:
            f.write("x" * 100)
        me = self.me
        self.s.start_testsuite(dict(me, jobname="job1", submitter="me", archivefile="a.tgz"))
        self.s.start_batchrun(dict(me))
        self.s.start_testscript(dict(me, logfilepath=log, taskid="T1"))
        self.s.start_testcase(dict(me, tcid="tc1", logfilepath=log, name="a & b <c>"))
        self.s.start_trialpart(dict(me, sectionid="section", name="s1", logfilepath=log,
                                    runinfo={"comment": comment}))
        with open(log, "a") as f:
            f.write("y" * 50)
        self.s.stop_trialpart(dict(me, result={"value": "passed"}))
        self.s.stop_testcase(dict(me, result={"value": "PASSED"}))
        self.s.stop_testscript(dict(me))
        self.s.stop_batchrun(dict(me))
        self.s.stop_testsuite(dict(me))

    def test_document_text(self):
        self.run_job("line1\r\nline2")
        text = self.s.generate_resultsdetails(1)
        lines = text.split("\n")
        self.assertEqual(lines[0], '<?xml version="1.0" ?>')
        self.assertTrue(lines[1].startswith('<lumoreport xmlns="http://'))
        self.assertIn(' xmlns:schemaLocation="', lines[1])
        self.assertTrue(text.endswith("</lumoreport>\n"))
        self.assertNotIn("\r", text)
        # Any single value gives the same text; the text parses as XML.
        self.assertEqual(self.s.generate_resultsdetails("x"), text)
        self.assertEqual(self.s.generate_resultsdetails(None), text)
        doc = xml.dom.minidom.parseString(text)
        root = doc.documentElement
        self.assertEqual(root.tagName, "lumoreport")
        kids = [n for n in root.childNodes if n.nodeType == n.ELEMENT_NODE]
        self.assertEqual([k.tagName for k in kids], ["testsuite"])
        self.assertIn("<name>a &amp; b &lt;c&gt;</name>", text)
        self.assertIn("line1\nline2", text)
        # The section's log window: begin at 100, 50 bytes.
        self.assertRegex(text, r'<logfile begin="100" size="50">job.log</logfile>')

    def test_wrong_value_count_and_bad_characters(self):
        for args in ((), (1, 2)):
            with self.assertRaises(xmlrpc.client.Fault) as cm:
                self.s.generate_resultsdetails(*args)
            self.assertEqual(cm.exception.faultCode, 1)
        with self.assertRaises(xmlrpc.client.Fault) as cm:
            self.s.generate_resultsdetails_dom(1)
        self.assertEqual(cm.exception.faultCode, 1)
        # Text XML cannot carry is refused with the request that brings it,
        # as Python's server refuses it; nothing is stored and reports go on.
        with self.assertRaises(xmlrpc.client.Fault) as cm:
            self.run_job("bad \x01 char")
        self.assertEqual(cm.exception.faultCode, 1)
        self.assertTrue(cm.exception.faultString.startswith(
            "<class 'xml.parsers.expat.ExpatError'>:not well-formed (invalid token)"))
        self.assertNotIn("bad", self.s.generate_resultsdetails(1))


if __name__ == "__main__":
    unittest.main()
