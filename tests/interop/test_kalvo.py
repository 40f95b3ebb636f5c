"""The results-database operations over XML-RPC, with and without the record library."""
import json
import os
import stat
import sys
import threading
import unittest
import xmlrpc.client

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "server"))
import serverutil as su  # noqa: E402

H = su.HOST
GROUP = ["set_kalvoextra", "set_kalvo", "generate_kalvo_report", "generate_kalvo_results", "get_kalvo_resultrecord"]


class Base(su.StandaloneServerCase):
    prefix = "lumo_kalvo_"
    env = {}

    def setUp(self):
        super().setUp()
        self.me = {"clienthost": H, "pid": "1"}
        self.s.register_client(H, "1", "", "")

    def write_importer(self, script):
        """Writes the importer program named by KALVO_IMPORTER; its path."""
        importer = os.path.join(self.dir, "importer.sh")
        with open(importer, "w") as f:
            f.write(script)
        os.chmod(importer, stat.S_IRWXU)
        return importer

    def run_job(self, inside=lambda: None):
        log = os.path.join(self.dir, "job.log")
        open(log, "w").close()
        me = self.me
        self.s.start_testsuite(dict(me, jobname="nightly", submitter="alice", archivefile="a.tgz"))
        self.s.start_batchrun(me)
        self.s.start_testscript(dict(me, logfilepath=log, taskid="T1"))
        self.s.start_testcase(dict(me, tcid="tc1", logfilepath=log))
        inside()
        self.s.stop_testcase(dict(me, result={"value": "passed"}))
        self.s.stop_testscript(me)
        self.s.stop_batchrun(me)
        self.s.stop_testsuite(me)


class WithLibrary(Base):
    env = {"KALVO_IMPORTER": "{dir}/importer.sh"}

    def test_settings_records_file_and_upload(self):
        me = self.me

        def inside():
            self.s.set_kalvo(dict(me, dnsname="aDnsName", post={"status": "aStatus", "cmd": "aCmd"}, bgPost=False,
                                  attributes=[{"name": "aName", "value": "aSuperValue"},
                                              {"name": "secondName", "value": "superValue2"}]))
            self.s.set_kalvoextra(dict(me, input_a="a", input_b="b"))

        self.run_job(inside)
        methods = self.s.system.listMethods()
        self.assertEqual(sorted(m for m in methods if m in GROUP), sorted(GROUP))
        glob, results, summary = self.s.generate_kalvo_results()
        self.assertEqual(glob, {"test_suite": "nightly", "aName": "aSuperValue", "secondName": "superValue2"})
        self.assertEqual([(r["id"], r["result"], r["input_a"], r["input_b"]) for r in results],
                         [("tc1", "PASSED", "A", "B")])
        self.assertEqual((summary["num_scripts"], summary["num_successes"], summary["halq_user"]), (1, 1, "alice"))
        for op, args in (("generate_kalvo_results", (1,)), ("get_kalvo_resultrecord", ("tc1",)),
                         ("generate_kalvo_report", ({"filename": "a/b"},)), ("generate_kalvo_report", (5,))):
            with self.assertRaises(xmlrpc.client.Fault) as cm:
                getattr(self.s, op)(*args)
            self.assertEqual(cm.exception.faultCode, 1, op)

        self.assertIsNone(self.s.generate_kalvo_report())
        with open(os.path.join(self.dir, "kalvo.results")) as f:
            lines = [json.loads(line) for line in f]
        self.assertEqual([line["record"] for line in lines], ["global", "result", "summary"])
        self.assertEqual(lines[1]["fields"]["input_a"], "A")

        importer = self.write_importer('#!/bin/sh\nprintf "%%s\\n" "$@" > %s/args\n' % self.dir)
        self.assertIs(self.s.generate_kalvo_report(dict(me, post=True, filename="myrun", retries=3)), True)
        with open(os.path.join(self.dir, "args")) as f:
            self.assertEqual(f.read().split("\n")[:-1],
                             ["--results-file=%s/myrun.results" % self.dir, "--dns=aDnsName", "--user=alice",
                              "--retries=3"])
        os.chmod(importer, 0)
        self.assertIs(self.s.generate_kalvo_report({"post": True}), False)

    def test_other_clients_are_served_during_an_upload(self):
        # While the importer runs, a call on another connection is answered;
        # the upload is answered once the importer has ended.
        self.run_job()
        started, done = os.path.join(self.dir, "started"), os.path.join(self.dir, "done")
        self.write_importer("#!/bin/sh\n: > %s\nsleep 3\n: > %s\n" % (started, done))
        port = su.ready_port(os.path.join(self.dir, "server.log"))
        answers = {}

        def upload():
            with su.proxy(port) as s:
                answers["upload"] = s.generate_kalvo_report(dict(self.me, post=True))

        uploading = threading.Thread(target=upload)
        uploading.start()
        try:
            su.wait_for(lambda: os.path.exists(started), what="the importer to start")
            with su.proxy(port) as other:
                self.assertIs(other.test_connection(), True)
            self.assertFalse(os.path.exists(done), "the other call waited for the importer")
            self.assertNotIn("upload", answers)
        finally:
            uploading.join(60)
        self.assertIs(answers.get("upload"), True)
        self.assertTrue(os.path.exists(done))

    def test_misplaced_settings(self):
        for op, words in (("set_kalvo", " set kalvo "), ("set_kalvoextra", " set custom kalvo attributes ")):
            with self.assertRaises(xmlrpc.client.Fault) as cm:
                getattr(self.s, op)(dict(self.me, dnsname="x"))
            self.assertEqual(cm.exception.faultCode, 111)
            self.assertIn("INVALID_OPERATION. Cannot '%s' in None." % words, cm.exception.faultString)
        with self.assertRaises(xmlrpc.client.Fault) as cm:
            self.s.set_kalvo({"pid": "1"})
        self.assertEqual(cm.exception.faultCode, 1)


class TwoImportersAtOnce(Base):
    env = {"KALVO_IMPORTER": "{dir}/importer.sh", "KALVO_IMPORTERS": "2"}

    def test_many_uploads_take_turns(self):
        # Six uploads at once: all answered True, never more than two importers
        # running, and other clients served while uploads wait their turn.
        self.run_job()
        events = os.path.join(self.dir, "events")
        self.write_importer('#!/bin/sh\necho start >> %s\nsleep 0.3\necho stop >> %s\n' % (events, events))
        port = su.ready_port(os.path.join(self.dir, "server.log"))
        answers = {}

        def upload(i):
            with su.proxy(port) as s:
                answers[i] = s.generate_kalvo_report(dict(self.me, post=True))

        uploads = [threading.Thread(target=upload, args=(i,)) for i in range(6)]
        for t in uploads:
            t.start()
        try:
            su.wait_for(lambda: os.path.exists(events), what="an importer to start")
            with su.proxy(port) as other:
                self.assertIs(other.test_connection(), True)
            self.assertLess(len(answers), 6, "the other call waited for the uploads")
        finally:
            for t in uploads:
                t.join(60)
        self.assertEqual(answers, {i: True for i in range(6)})
        running = most = 0
        with open(events) as f:
            for line in f:
                running += 1 if line.strip() == "start" else -1
                most = max(most, running)
        self.assertEqual(most, 2)


class WithoutLibrary(Base):
    env = {"LUMO_KALVO_LIBRARY": "{dir}/missing/liblumo_halqkalvo.so"}

    def test_group_is_absent_and_the_rest_works(self):
        self.run_job()
        methods = self.s.system.listMethods()
        self.assertEqual([m for m in methods if m in GROUP], [])
        self.assertIn("generate_xunit", methods)
        with self.assertRaises(xmlrpc.client.Fault) as cm:
            self.s.set_kalvo(dict(self.me, dnsname="x"))
        self.assertEqual(cm.exception.faultCode, 1)
        self.assertIn('method "set_kalvo" is not supported', cm.exception.faultString)
        self.assertIsNone(self.s.generate_xunit())
        self.assertTrue(os.path.exists(os.path.join(self.dir, "report.html")))


if __name__ == "__main__":
    unittest.main()
