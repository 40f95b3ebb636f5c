"""A server forked by the library (through server_driver, a job-runner
stand-in): start-up, registration, the misplaced-request policy, termination
and the orphan exit."""
import os
import shutil
import signal
import subprocess
import tempfile
import unittest

import serverutil as su


class ForkedServer(su.FaultCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="lumo_forked_")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.log = os.path.join(self.tmp, "server.log")
        self.driver = subprocess.Popen([su.SERVER_DRIVER, self.tmp, "server.log"], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.stop_driver)
        pid, port, host = self.driver.stdout.readline().split()
        self.pid, self.port, self.host = int(pid), int(port), host
        self.server = su.proxy(self.port)

    def stop_driver(self):
        if self.driver.poll() is None:
            self.driver.stdin.close()
            self.driver.wait(timeout=60)
        self.driver.stdout.close()
        if su.alive(self.pid):
            os.kill(self.pid, signal.SIGKILL)

    def command(self, line):
        self.driver.stdin.write(line + "\n")
        self.driver.stdin.flush()
        return self.driver.stdout.readline().strip()

    def test_start_serve_and_terminate(self):
        self.assertEqual(self.host, su.HOST)
        self.assertEqual(su.ready_port(self.log), self.port)
        self.assertEqual(su.process_title(self.pid), "LumoReport Server: port-%d" % self.port)
        self.assertIs(self.server.test_connection(), True)
        self.assertEqual(self.command("start"), "%d %d %s" % (self.pid, self.port, self.host))

        self.assertEqual(self.command("terminate"), "terminated")
        self.assertFalse(su.alive(self.pid))
        lines = su.messages(self.log)
        self.assertIn("Server has already been started with pid %d." % self.pid, lines)
        self.assertIn("Terminate server invoked on pid %d" % self.pid, lines)
        self.assertIn("LumoReport server (pid %d) terminated." % self.pid, lines)
        self.assertEqual(lines[-1], "############### Exiting terminate_server  ###############")

    def test_registration_faults(self):
        self.assertIsNone(self.server.register_client("hostA", "100", "nowhere", "0"))  # the root
        self.assertIsNone(self.server.register_client("hostA", "101", "hostA", "100"))
        self.assertIsNone(self.server.register_client("hostA", "101", "hostA", "100"))  # known: no change
        fault = self.fault(self.server.register_client, "hostB", "7", "hostC", "8")
        self.assertEqual(fault.faultCode, 106)
        self.assertEqual(fault.faultString,
                         "Client (host: hostC, pid: 8) parent of Client (host: hostB, pid: 7) "
                         "not registered with the server (or has been terminated).")
        # An id sent as a number is not the client registered with it as text.
        fault = self.fault(self.server.register_client, "hostB", "7", "hostA", 100)
        self.assertEqual(fault.faultCode, 106)

        methods = self.server.system.listMethods()
        if "stop_client" not in methods:
            self.skipTest("the client operations are not part of this build")
        fault = self.fault(self.server.stop_client, "hostZ", "9")
        self.assertEqual(fault.faultCode, 108)
        self.assertEqual(fault.faultString,
                         "Client (host: hostZ, pid: 9) not registered with the server (or has been terminated).")
        self.assertIsNone(self.server.stop_client("hostA", "101"))
        self.assertEqual(self.fault(self.server.stop_client, "hostA", "101").faultCode, 108)

    def test_misplaced_request_strict_then_lenient(self):
        if "unpause" not in self.server.system.listMethods():
            self.skipTest("the client operations are not part of this build")
        self.server.register_client("hostA", "100", "", "")
        request = {"clienthost": "hostA", "pid": "100"}
        message = "INVALID_OPERATION. Cannot ' unpause ' in None."
        fault = self.fault(self.server.unpause, request)  # strict from the start
        self.assertEqual(fault.faultCode, 111)
        self.assertEqual(fault.faultString, "In process 100 on hostA: " + message)
        self.assertIsNone(self.server.set_mode({"mode": "LENIENT"}))
        self.assertIsNone(self.server.unpause(request))
        self.assertIsNone(self.server.set_mode({"mode": "Strict"}))
        self.assertEqual(self.fault(self.server.unpause, request).faultCode, 111)
        self.assertEqual(su.messages(self.log).count(message), 3)  # logged in both modes

    def open_script_and_testcase(self, pid):
        req = {"clienthost": "hostA", "pid": pid}
        logfile = os.path.join(self.tmp, "job.log")
        open(logfile, "a").close()
        self.server.register_client("hostA", pid, "", "")
        self.server.start_testsuite(dict(req, jobname="job", submitter="me", archivefile="a.zip"))
        self.server.start_batchrun(dict(req))
        self.server.start_testscript(dict(req, logfilepath=logfile, taskid="t1"))
        self.server.start_testcase(dict(req, tcid="tc1", logfilepath=logfile))
        self.assertEqual(self.server.get_stack_size({}), 4)
        return req

    def test_misplaced_stop_strict_and_lenient(self):
        if "start_testcase" not in self.server.system.listMethods():
            self.skipTest("the event operations are not part of this build")
        self.server.set_mode({"mode": "LENIENT"})
        req = self.open_script_and_testcase("100")
        # The testcase and then the script are closed on the client's behalf.
        self.assertIsNone(self.server.stop_testscript(dict(req)))
        self.assertEqual(self.server.get_stack_size({}), 2)
        self.assertIsNone(self.server.stop_batchrun(dict(req)))
        self.assertIsNone(self.server.stop_testsuite(dict(req)))
        self.assertIsNone(self.server.stop_testsuite(dict(req)))  # nothing open: logged, nothing changes
        self.assertEqual(self.server.get_stack_size({}), 0)
        warning = ("INVALID_STOP_REQUEST. Received stop request for "
                   "<class 'halq.lumoreport.testscript.TestScript'> in a Testcase(id=tc1) context.")
        self.assertIn(warning, su.messages(self.log))

    def test_misplaced_start_in_strict_mode_closes_the_client(self):
        if "start_testcase" not in self.server.system.listMethods():
            self.skipTest("the event operations are not part of this build")
        self.server.set_mode({"mode": "strict"})
        req = self.open_script_and_testcase("100")
        fault = self.fault(self.server.start_batchrun, dict(req))
        self.assertEqual(fault.faultCode, 111)
        self.assertEqual(fault.faultString,
                         "In process 100 on hostA: INVALID_START_REQUEST. Cannot start "
                         "<class 'halq.lumoreport.testsuite.batchrun.BatchRun'> context inside Testcase(id=tc1).")
        self.assertEqual(self.server.get_stack_size({}), 0)  # every context closed
        self.assertEqual(self.fault(self.server.stop_testcase, dict(req)).faultCode, 108)

    def test_server_ends_with_its_job_runner(self):
        # A normal exit of the constructing process without terminate_server.
        self.driver.stdin.close()
        self.assertEqual(self.driver.wait(timeout=60), 0)
        self.assertFalse(su.alive(self.pid))

    def test_orphan_exit(self):
        # The job runner dies without terminating its server.
        self.driver.kill()
        self.driver.wait()
        su.wait_for(lambda: not su.alive(self.pid), timeout=60, what="the orphan server to exit")
        self.assertIn("exiting orphan LumoReport server process %d" % self.pid, su.messages(self.log))


if __name__ == "__main__":
    unittest.main()
