"""The stand-alone server as clients of the test framework see it."""
import http.client
import os
import shutil
import subprocess
import tempfile
import unittest
import xmlrpc.client

import serverutil as su


class StandaloneServer(su.FaultCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="lumo_interop_")
        cls.logsdir = os.path.join(cls.tmp, "not", "there", "yet")
        cls.log = os.path.join(cls.logsdir, "server.log")
        cls.out = open(os.path.join(cls.tmp, "stdout"), "w+b")
        # An unknown option with a value and a stray word are ignored.
        cls.proc, cls.port = su.start_standalone(cls.logsdir, "server.log", "-v", "--servername", "elsewhere",
                                                 "stray", stdout=cls.out)
        cls.server = su.proxy(cls.port)

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait()
        cls.proc.stderr.close()
        cls.out.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_ready_line_title_and_banner(self):
        self.assertNotEqual(self.port, 5000)  # the command-line port is only a start value
        self.assertEqual(su.process_title(self.proc.pid), "LumoReport Server: port-%d" % self.port)
        lines = su.messages(self.log)
        self.assertIn("Starting LumoReport XML-RPC server-------------------", lines)
        self.assertIn("LumoRunner logger initialized", lines)
        self.out.seek(0)
        stars = "*" * 80
        self.assertEqual(self.out.read().decode().splitlines()[:3], [stars, "Starting LumoRunner...", stars])

    def test_connection(self):
        self.assertIs(self.server.test_connection(), True)
        self.assertEqual(self.fault(self.server.test_connection, {}).faultCode, 1)

    def test_list_methods_publishes_no_internal_name(self):
        names = self.server.system.listMethods()
        self.assertEqual([n for n in names if n.startswith("_")], [])
        for name in ("register_client", "set_mode", "set_max", "test_connection", "enable_alignment",
                     "start_server", "run_server", "terminate_server", "system.listMethods"):
            self.assertIn(name, names)
        for name in ("port", "host", "pid", "Mode"):
            self.assertNotIn(name, names)
        self.assertNotEqual(self.server.system.methodHelp("set_mode"), "")

    def test_names_outside_the_table_get_fault_1(self):
        for name in ("_port", "_error_msg", "_push_context", "_handle_invalid_request", "_isserverstarted",
                     "port", "host", "pid", "Mode", "LumoRunner", "no_such_operation", "Test_connection",
                     "test_connection.__call__"):
            with self.subTest(name=name):
                fault = self.fault(getattr(self.server, name), {})
                self.assertEqual(fault.faultCode, 1)
                self.assertIn(name, fault.faultString)

    def test_wrong_number_of_values_gets_fault_1(self):
        cases = [
            ("test_connection", (1,)),
            ("register_client", ("h", "1", "h")),
            ("set_mode", ()),
            ("set_mode", ({"mode": "strict"}, {})),
            ("enable_alignment", ()),
            ("set_max", ({}, {})),
        ]
        for name, args in cases:
            with self.subTest(name=name, count=len(args)):
                fault = self.fault(getattr(self.server, name), *args)
                self.assertEqual(fault.faultCode, 1)
                self.assertIn("TypeError", fault.faultString)
                self.assertIn("positional argument", fault.faultString)

    def test_traced_call_with_wrong_count_leaves_its_trace(self):
        self.fault(self.server.register_client, "tracehost", "1", "tracehost")
        lines = su.messages(self.log)
        at = lines.index("############### Entering register_client ###############")
        tail = lines[at:at + 4]
        self.assertTrue(tail[1].startswith("Arguments are: (<halq.lumoreport.lumorunner.LumoRunner object at "))
        self.assertIn("'tracehost', '1', 'tracehost'), {}", tail[1])
        self.assertTrue(tail[2].startswith("Exception register_client() missing 1 required positional argument"))
        self.assertEqual(tail[3], "############### Exiting register_client  ###############")

    def test_other_paths_get_404(self):
        body = xmlrpc.client.dumps((), "test_connection")
        for path in ("/", "/RPC3", "/rpc2"):
            with self.subTest(path=path):
                conn = http.client.HTTPConnection(su.HOST, self.port, timeout=30)
                conn.request("POST", path, body, {"Content-Type": "text/xml"})
                self.assertEqual(conn.getresponse().status, 404)
                conn.close()

    def test_server_control_operations_are_refused_remotely(self):
        for name in ("start_server", "run_server", "terminate_server"):
            with self.subTest(name=name):
                fault = self.fault(getattr(self.server, name))
                self.assertEqual(fault.faultCode, 1)
                self.assertIn("cannot be called over XML-RPC", fault.faultString)
        self.assertIs(self.server.test_connection(), True)  # still serving

    def test_set_mode_takes_the_word_in_any_case(self):
        for word in ("lenient", "LENIENT", "Lenient", "strict", "STRICT", "other", "", "lenient "):
            with self.subTest(mode=word):
                self.assertIsNone(self.server.set_mode({"mode": word}))
        self.assertIn("Argument mode not provided", self.fault(self.server.set_mode, {}).faultString)
        self.assertIn("must be a mapping", self.fault(self.server.set_mode, "lenient").faultString)
        self.server.set_mode({"mode": "strict"})

    def test_operations_that_read_nothing_take_any_value(self):
        # Each answers any single value, from a caller nobody registered, as it
        # answers an empty struct.
        names = ["get_results", "get_testsuite_info", "get_summary_test", "get_rerun_info",
                 "get_stack_size", "print_client_tree", "stop_open_contexts"]
        names += [n for n in self.server.system.listMethods()
                  if n.startswith(("enable_", "disable_"))]
        self.assertEqual(len(names), 7 + 15)
        for name in names:
            expected = getattr(self.server, name)({})
            for value in (None, 7, "text", [1, "a"], {"clienthost": "nowhere", "pid": 9}):
                with self.subTest(name=name, value=value):
                    self.assertEqual(getattr(self.server, name)(value), expected)

    def test_run_options_and_limits(self):
        self.assertIsNone(self.server.enable_sort({}))
        self.assertIsNone(self.server.enable_sort(7))
        self.assertIsNone(self.server.disable_count_common_result_summary({"clienthost": "h", "pid": "1"}))
        self.assertIsNone(self.server.set_max({"errors": 3, "jobs": None}))
        fault = self.fault(self.server.set_max, {"errors": "many"})
        self.assertEqual(fault.faultCode, 1)
        self.assertIn("TypeMismatchError", fault.faultString)


if __name__ == "__main__":
    unittest.main()
