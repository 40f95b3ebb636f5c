"""Python's SimpleXMLRPCServer answering start_testcase(request) with None:
the reference figure of bench/server_bench.sh. Prints its port."""
import sys
from xmlrpc.server import SimpleXMLRPCServer

server = SimpleXMLRPCServer(("127.0.0.1", 0), allow_none=True, logRequests=False)
server.register_function(lambda request: None, "start_testcase")
print(server.server_address[1], flush=True)
try:
    server.serve_forever()
except KeyboardInterrupt:
    sys.exit(0)
