"""Python's SimpleXMLRPCServer answering start_testcase(request) and
stop_testcase(request) with None: a reference figure of bench/run.sh. Prints
its port."""
import sys
from xmlrpc.server import SimpleXMLRPCServer

server = SimpleXMLRPCServer(("127.0.0.1", 0), allow_none=True, logRequests=False)
server.register_function(lambda request: None, "start_testcase")
server.register_function(lambda request: None, "stop_testcase")
print(server.server_address[1], flush=True)
try:
    server.serve_forever()
except KeyboardInterrupt:
    sys.exit(0)
