"""Helpers of bench/run.sh around the stand-alone report server.

  job.py wait LOGSDIR             waits for its ready line, prints "port host"
  job.py prepare PORT HOST N LOG  opens suite and batch run for root client 100;
                                  clients 1000..1000+N-1 each open a script below it
  job.py memory PORT HOST PID N   drives N testcases (start + stop with a result)
                                  over one keep-alive connection, every answer
                                  checked; prints VmRSS before, after, and after
                                  the report operations
"""
import http.client
import os
import re
import sys
import time
import xmlrpc.client

READY = re.compile(r"LumoReport server \(port (\d+)\) ready to receive requests")


def wait(logsdir):
    path = os.path.join(logsdir, "server.log")
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if os.path.exists(path):
            with open(path, errors="replace") as f:
                hit = READY.search(f.read())
            if hit:
                print(hit.group(1), os.uname().nodename)
                return
        time.sleep(0.02)
    sys.exit("server not ready")


def proxy(port, host):
    return xmlrpc.client.ServerProxy("http://%s:%s/RPC2" % (host, port), allow_none=True)


def prepare(port, host, clients, logpath):
    s = proxy(port, host)
    root = {"clienthost": host, "pid": "100"}
    s.register_client(host, "100", "", "")
    s.start_testsuite(dict(root, jobname="bench", submitter="bench", archivefile="bench.zip"))
    s.start_batchrun(root)
    for i in range(clients):  # one script process each, below the root
        pid = str(1000 + i)
        s.register_client(host, pid, host, "100")
        s.start_testscript({"clienthost": host, "pid": pid, "logfilepath": logpath, "taskid": "T%d" % i})


def rss_kib(pid):
    with open("/proc/%s/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def memory(port, host, pid, count, logpath):
    pid_c = "1000"
    conn = http.client.HTTPConnection(host, int(port))

    def call(method, req):
        body = xmlrpc.client.dumps((req,), method, allow_none=True).encode()
        conn.request("POST", "/RPC2", body, {"Content-Type": "text/xml"})
        res = conn.getresponse()
        text = res.read()
        if res.status != 200 or b"<fault>" in text:
            sys.exit("bad answer to %s: %r" % (method, text[:300]))

    base = {"clienthost": host, "pid": pid_c}
    before = rss_kib(pid)
    for n in range(count):
        tcid = "TC-%d" % n
        call("start_testcase", dict(base, tcid=tcid, logfilepath=logpath, name="verify link recovery " + tcid,
                                    description="Pulls the cable, waits for the link & checks <recovery> time"))
        call("stop_testcase", dict(base, result={"value": "passed"}))
    after = rss_kib(pid)
    call("generate_xml_reports", base)
    s = proxy(port, host)
    s.get_results({})
    s.generate_resultssummary()
    reports = rss_kib(pid)
    print(before, after, reports)


if __name__ == "__main__":
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "wait":
        wait(args[0])
    elif cmd == "prepare":
        prepare(args[0], args[1], int(args[2]), args[3])
    elif cmd == "memory":
        memory(args[0], args[1], args[2], int(args[3]), args[4])
