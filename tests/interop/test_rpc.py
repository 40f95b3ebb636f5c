"""Interop of the XML-RPC transport with Python's xmlrpc.client.

Starts the echo test program (path in argv[1]) and drives it the way the
framework's processes do: xmlrpc.client.ServerProxy(url, allow_none=True).
Where Python's own SimpleXMLRPCServer would answer, the answer must be the
same bytes: the expected bodies come from Python's dispatcher itself.
"""

import datetime
import http.client
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest
import xmlrpc.client
from xmlrpc.server import SimpleXMLRPCDispatcher

PROGRAM = None


def start(*args):
    proc = subprocess.Popen([PROGRAM, *args], stdout=subprocess.PIPE)
    port = int(proc.stdout.readline())
    return proc, port


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
    proc.wait(timeout=10)
    proc.stdout.close()


def python_dispatcher():
    """Python's own dispatcher with the echo program's operations."""
    d = SimpleXMLRPCDispatcher(allow_none=True)

    def echo(x):
        return x

    def fail(code, text):
        if code == 0:
            raise TypeError(text)
        raise xmlrpc.client.Fault(code, text)

    d.register_function(echo, "echo")
    d.register_function(fail, "fail")
    return d


def post(port, body, path="/RPC2", method="POST", headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request(method, path, body=body, headers=headers or {"Content-Type": "text/xml"})
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


class Base(unittest.TestCase):
    args = ()

    @classmethod
    def setUpClass(cls):
        cls.proc, cls.port = start(*cls.args)
        cls.url = "http://127.0.0.1:%d/RPC2" % cls.port

    @classmethod
    def tearDownClass(cls):
        stop(cls.proc)

    def proxy(self, **kw):
        p = xmlrpc.client.ServerProxy(self.url, allow_none=True, **kw)
        self.addCleanup(p("close"))
        return p

    def assertAlive(self):
        self.assertIsNone(self.proc.poll(), "the server died")
        self.assertEqual(self.proxy().echo("alive"), "alive")

    def assertFault(self, code, text, fn, *args):
        with self.assertRaises(xmlrpc.client.Fault) as cm:
            fn(*args)
        self.assertEqual(cm.exception.faultCode, code)
        self.assertEqual(cm.exception.faultString, text)


VALUES = [
    None, True, False, 0, 1, -1, 2**31 - 1, -2**31, 0.1, 1.5, -2.25, 1e-05, 1e16, 1e300,
    float("inf"), "", "plain", "a<&>b 'q' \"qq\"", "  spaces  ", "\t\n",
    "caf\u00e9 \u4e2d\u6587 \U0001F600", [], [1, "x", None, [True]], {},
    {"z": 1, "a": None, "m": [1, "x"], "k": {"inner": False}},
    {"clienthost": "h\u00e9", "pid": "123", "tcid": "tc-1", "logfilepath": "/tmp/x.log",
     "name": None, "description": "", "result": {"value": "passed", "mode": 0}},
    xmlrpc.client.DateTime("20240229T23:59:58"),
    xmlrpc.client.Binary(b""), xmlrpc.client.Binary(bytes(range(256)) * 3),
]


class RoundTrip(Base):
    def test_every_value_type_round_trips_unchanged(self):
        p = self.proxy()
        for v in VALUES:
            with self.subTest(v=v):
                got = p.echo(v)
                self.assertEqual(got, v)
                self.assertIs(type(got), type(v))
                if isinstance(v, dict):
                    self.assertEqual(list(got), list(v))  # member order kept

    def test_nil_member_and_absent_member_told_apart(self):
        p = self.proxy()
        self.assertEqual(p.echo({"a": None}), {"a": None})
        self.assertNotIn("a", p.echo({"b": 1}))

    def test_bool_and_int_told_apart(self):
        p = self.proxy()
        self.assertIs(p.echo(True), True)
        self.assertIs(type(p.echo(1)), int)
        self.assertEqual([type(x) for x in p.echo([1, True, 0, False])], [int, bool, int, bool])

    def test_builtin_types_client(self):
        p = self.proxy(use_builtin_types=True)
        self.assertEqual(p.echo(b"\x00\xff"), b"\x00\xff")
        dt = datetime.datetime(1999, 12, 31, 23, 59, 59)
        self.assertEqual(p.echo(dt), dt)

    def test_client_writing_latin_1(self):
        p = self.proxy(encoding="iso-8859-1")
        self.assertEqual(p.echo("caf\u00e9 \u4e2d"), "caf\u00e9 \u4e2d")

    def test_answers_are_the_bytes_python_would_send(self):
        d = python_dispatcher()
        calls = [("echo", (v,)) for v in VALUES]
        calls += [("fail", (7, "seven <&>")), ("fail", (0, "bad type")), ("fail", (1, "caf\u00e9")),
                  ("nosuch", ()), ("_private", ()), ("_dispatch", ("x",)),
                  ("system.listMethods.x", ())]
        for name, params in calls:
            with self.subTest(name=name, params=params):
                body = xmlrpc.client.dumps(params, name, allow_none=True).encode()
                status, got = post(self.port, body)
                self.assertEqual(status, 200)
                self.assertEqual(got, d._marshaled_dispatch(body))

    def test_64_bit_integers_sent_raw(self):
        for n in (2**31, -2**31 - 1, 2**53 + 1, 2**63 - 1, -2**63):
            with self.subTest(n=n):
                body = ("<?xml version='1.0'?>\n<methodCall>\n<methodName>echo</methodName>\n"
                        "<params>\n<param>\n<value><i8>%d</i8></value>\n</param>\n</params>\n"
                        "</methodCall>\n" % n).encode()
                status, got = post(self.port, body)
                self.assertEqual(status, 200)
                self.assertIn(b"<value><i8>%d</i8></value>" % n, got)
                self.assertEqual(xmlrpc.client.loads(got)[0][0], n)

    def test_every_tag_python_reads(self):
        cases = [
            ("<int>5</int>", 5), ("<i4>-5</i4>", -5), ("<i8>5</i8>", 5), ("<boolean>1</boolean>", True),
            ("<string>s</string>", "s"), ("bare", "bare"), ("", ""), ("<double>2.5</double>", 2.5),
            ("<nil/>", None), ("<ex:nil/>", None), ("<biginteger>-12</biginteger>", -12),
            ("<dateTime.iso8601>20240101T01:02:03</dateTime.iso8601>",
             xmlrpc.client.DateTime("20240101T01:02:03")),
            ("<base64>aGk=</base64>", xmlrpc.client.Binary(b"hi")),
            ("<array><data><value>1</value></data></array>", ["1"]),
            ("<struct><member><name>k</name><value><int>1</int></value></member></struct>", {"k": 1}),
        ]
        for inner, want in cases:
            with self.subTest(inner=inner):
                body = ("<?xml version='1.0'?><methodCall><methodName>echo</methodName><params>"
                        "<param><value>%s</value></param></params></methodCall>" % inner).encode()
                status, got = post(self.port, body)
                self.assertEqual(status, 200)
                self.assertEqual(xmlrpc.client.loads(got, use_datetime=False)[0][0], want)



def call_body(inner, method=b"echo"):
    return (b"<?xml version='1.0'?>\n<methodCall>\n<methodName>" + method + b"</methodName>\n<params>\n"
            b"<param>\n<value>" + inner + b"</value>\n</param>\n</params>\n</methodCall>\n")


def text_body(raw):
    return call_body(b"<string>" + raw + b"</string>")


# Text XML 1.0 cannot carry, raw or as a reference, and bytes that are not
# UTF-8: Python's server refuses them while parsing.
UNCARRIABLE = [
    text_body(b"\x1b[31mred"), text_body(b"a\x01"), text_body(b"&#1;"), text_body(b"&#x1B;"),
    text_body(b"\xef\xbf\xbe"), text_body(b"\xef\xbf\xbf"), text_body(b"\xed\xa0\x80"), text_body(b"\xed\xbf\xbf"),
    text_body(b"\xff"), text_body(b"ok\xc3"), text_body(b"\xc0\x80"), text_body(b"&#xFFFE;"), text_body(b"&#xD800;"),
    text_body("caf\u00e9 \u4e2d\U0001F600\x02".encode()), text_body(b"a\r\nb\rc\x01"),
    text_body(b"<!-- \x01 -->"), b"\xef\xbb\xbf<methodCall>\x01</methodCall>",
    b"<methodCall a='&#1;'><methodName>echo</methodName></methodCall>",
    b"<?xml version='1.0' encoding='iso-8859-1'?><methodCall><methodName>\xe9\x01</methodName></methodCall>",
    "<methodCall><methodName>echo\x03</methodName></methodCall>".encode("utf-16"),
    call_body(b"x", method=b"ec\x01ho"), call_body(b"<struct><member><name>k\x1b</name><value>1</value></member></struct>"),
    call_body(b"1") + b"\x01", call_body(b"1") + b"\xc3",
    text_body(b"&undefined;"), text_body(b"a & b"), text_body(b"&#65"), text_body(b"]]>"), call_body(b"1") + b"<x/>",
    call_body(b"1") + b"junk",
]

# Malformed values of every type, and odd documents: each gets the answer
# Python's server gives.
MALFORMED = [
    b"<int>+-1</int>", b"<int> 1</int>", b"<int>1 </int>", b"<int>0x10</int>", b"<int>1.0</int>", b"<int></int>",
    b"<int>z</int>", b"<i4>99999999999999999999</i4>", b"<i8>-9223372036854775809</i8>",
    b"<double>1e</double>", b"<double>+-1</double>", b"<double></double>", b"<double>1,5</double>",
    b"<double>nan</double>", b"<double>1e999</double>",
    b"<boolean>2</boolean>", b"<boolean> 1</boolean>", b"<boolean>true</boolean>", b"<boolean></boolean>",
    b"<struct><member><value><int>1</int></value></member></struct>",
    b"<struct><member><name>a</name></member></struct>",
    b"<struct><member><name>a</name></member><member><value><int>1</int></value></member></struct>",
    b"<struct><member><name>a</name><name>b</name><value>1</value></member></struct>",
    b"<struct><member><value><int>1</int></value><name>b</name></member></struct>",
    b"<struct><member><value><array><data/></array></value><name>b</name></member></struct>",
    b"<struct><member><value>1</value><name>b</name></member></struct>",
    b"<struct><member><name>a</name><value>1</value></member><member><name>b</name><value>2</value></member>"
    b"<member><name>a</name><value>3</value></member></struct>",
    b"<foo>1</foo>", b"<ex:foo>1</ex:foo>", b"<int>1</int><foo/>",
    b"<bigdecimal>1.5</bigdecimal>", b"<bigint>1</bigint>", b"<biginteger>x</biginteger>",
    b"<base64>!!!!</base64>", b"<base64>AAA</base64>", b"<base64>AA==AA==</base64>", b"<base64>A</base64>",
    b"<base64>AB=C</base64>", b"<base64>QQ===</base64>", b"<base64>QUJDnREVG</base64>", b"<base64>Q Q = =</base64>",
    b"<base64>\xc3\xa9</base64>", b"<base64>a\xc3\xa9\xe4\xb8\xadb\xc3\xa9</base64>",
    b"<array><value>1</value></array>", b"<array><data><value>1</value></data><data><value>2</value></data></array>",
    b"<array><data><int>1</int></data></array>", b"<nil>x</nil>", b"<string><b>x</b></string>",
    b"<value><value>x</value></value>",
]

ODD_DOCUMENTS = [
    b"", b"garbage", b"<methodCall/>", b"<methodCall><foo/></methodCall>",
    b"<methodCall><params><param><value>1</value></param></params></methodCall>",
    # values counted off the stack, not per <param>
    call_body(b"<int>7</int><string>x</string>", method=b"fail"), call_body(b"a<string><int>7</int></string>", method=b"fail"),
    b"<methodCall><methodName>fail</methodName><params><param><value><int>7</int></value><value>x</value></param>"
    b"</params></methodCall>",
    b"<methodCall><methodName>fail</methodName><params><param></param><param><value><int>7</int></value></param>"
    b"<param><value>x</value></param></params></methodCall>",
    b"<methodCall><methodName>echo</methodName><params><value>1</value></params></methodCall>",
    b"<foo><methodName>echo</methodName><params><param><value>1</value></param></params></foo>",
    b"<methodCall><methodName>e<b>c</b>ho</methodName></methodCall>",
    b"<methodCall><fault><value><struct><member><name>faultCode</name><value><int>4</int></value></member>"
    b"<member><name>faultString</name><value>sent</value></member></struct></value></fault></methodCall>",
    # broken structure
    b"<methodCall><methodName>echo</methodNam></methodCall>", call_body(b"<string>x</strin>"),
    b"<methodCall>\n<methodName>echo</methodName>\n<params>", b"<methodCall><methodName>echo</methodName",
    b"<methodCall a='1", b"<methodCall><!-- x", b"<methodCall><![CDATA[x", b"<methodCall/>\n</methodCall>",
    b"<methodCall/><methodCall/>", b"\xef\xbb\xbf<methodCall>\xc3\xa9<params></methodCall>",
]

# Text split by comments, CDATA sections and instructions: white space beside
# them is text like any other.
SPLIT_TEXT = [call_body(v) for v in (
    b"<string>a<!-- c --> </string>", b"<string> <!-- c -->a</string>", b"<string>a<!--c-->b</string>", b" <!-- c --> ",
    b"<string><![CDATA[a]]> </string>", b"<string> <![CDATA[a]]></string>", b"<string>a<?pi x?> </string>",
    b"<string> <!--c--> <!--d--> </string>", b"<int> <!--c-->7</int>", b"<string>a\r\n<!--c-->\r\n</string>",
    b"<struct><member><name>k<!--c--> </name><value>1</value></member></struct>",
    b"<array><data> <!--c--> <value>1</value> </data></array>",
)] + [b"<methodCall><methodName>echo<!--c--> </methodName><params><param><value>x</value></param></params></methodCall>",
      b"<!--c-->\n<methodCall>\n<methodName>echo</methodName>\n<params>\n<param>\n<value>\n<string>x</string>\n</value>\n"
      b"</param>\n</params>\n</methodCall>\n"]

# XML declarations and processing instructions: well-formed ones are read
# past, the rest get expat's fault at expat's place.
TAIL = b"<methodCall><methodName>echo</methodName><params><param><value>x</value></param></params></methodCall>"
DECLARATIONS = [decl + TAIL for decl in (
    b"<?xml version='1.0'?>", b'<?xml  version = "1.1" ?>', b"<?xml version=''?>",
    b"<?xml version='1.0' encoding='UTF-8' standalone='yes'?>", b"<?xml\tversion='-_.'\n standalone = 'no' ?>",
    b"<?xml-stylesheet href='a'?>", b"<?xmlfoo?>", b"<?f:o-o.1?>",
    # not well-formed, at the place expat stops
    b"<?xml?>", b"<?xml ?>", b"<?xml\n?>", b"<?xml version='1,0'?>", b"<?xml version='1:0'?>", b"<?xml version='a b'?>",
    b"<?xml version='1.0'encoding='utf-8'?>", b"<?xml encoding='utf-8'?>", b"<?xml version='1.0' standalone='maybe'?>",
    b"<?xml version='1.0' encoding='9x'?>", b"<?xml version='1.0' encoding=''?>", b"<?xml version='1.0' foo='bar'?>",
    b"<?xml version='1.0' standalone='no' encoding='utf-8'?>", b"<?xml version='1.0' standalone='yes' x?>",
    b"<?xml version='1.0\"?>", b"<?xml version=1.0?>", b"<?xml version='1.0' ms ?>", b"<?xml version='1.0' = ?>",
    b"<?xml version ?>", b"<?xml version= ?>", b"<?xml v\xc3\xa9rsion='1.0'?>", b"<?xml version='1.0' encoding='\xc3\xa9'?>",
    b"<?xml ms>\nversion='1,0' encoding='iso-8859-1'?>", b"\xef\xbb\xbf<?xml version='1,0'?>",
    # targets
    b"<?XML version='1.0'?>", b"<?XmL?>", b"<?xml>", b"<?foo>", b"<?foo!?>", b"<? foo?>", b"<?1foo?>",
    # not at the start
    b" <?xml version='1.0'?>", b"\n<?xml version='1.0'?>", b"\xef\xbb\xbf <?xml version='1.0'?>",
    b"<!-- c --><?xml version='1.0'?>", b"<?foo?><?xml version='1.0'?>", b"<?xml version='1.0'?>\n<?xml version='1.0'?>",
    # an encoding the document cannot be in
    b"<?xml version='1.0' encoding='utf-16'?>", b"<?xml version='1.0' encoding='UTF-16LE'?>",
)] + [
    b"<methodCall><?xml version='1.0'?><methodName>echo</methodName></methodCall>",
    b"<methodCall><?XML version='1.0'?><methodName>echo</methodName></methodCall>",
    b"<methodCall><?foo bar?><methodName>echo</methodName><params><param><value>x</value></param></params></methodCall>",
    TAIL + b"<?xml version='1.0'?>", TAIL + b"<?pi x?>",
    call_body(b"<int>z</int><?xml version='1.0'?>"), call_body(b"<?xml version='1.0'?><int>z</int>"),
    call_body(b"<?xml version='1.0' \x01?>"), b"<?xml version='1.0' \x01?>" + TAIL,
    b"<?xml version='1.0' encoding='us-ascii'?>" + text_body(b"\xc3\xa9").split(b"?>", 1)[1],
] + [
    ("<?xml version='1.0' encoding='%s'?>" % enc).encode(codec) + TAIL.decode().encode(codec.replace("utf-16", "utf-16-le"))
    for enc, codec in (("iso-8859-1", "utf-16"), ("utf-16be", "utf-16"), ("utf-16le", "utf-16"), ("utf-16", "utf-16"))
] + [
    ("<?xml version='1.0' encoding='utf-16le'?>" + TAIL.decode()).encode("utf-16-le"),
    ("<?xml version='1.0' encoding='utf-16'?>" + TAIL.decode()).encode("utf-16-be"),
    # four-byte forms are not read
    ("<?xml version='1.0'?>" + TAIL.decode()).encode("utf-32"), TAIL.decode().encode("utf-32-le"),
    TAIL.decode().encode("utf-32-be"),
]

# XML declarations as the grammar writes them, each before a call holding
# "\xe9": what expat makes of the declaration decides how that byte reads
# (é in Latin-1 or cp1252, refused as UTF-8) or which fault comes.
def with_e_acute(decl):
    return decl + b"<methodCall><methodName>echo</methodName><params><param><value>\xe9</value></param></params>" \
                  b"</methodCall>"


GRAMMAR_DECLARATIONS = [with_e_acute(decl) for decl in (
    # white space around '=' and between pseudo-attributes, either quote
    b"<?xml version='1.0' encoding = 'latin-1'?>", b"<?xml version='1.0' encoding ='latin-1'?>",
    b"<?xml version='1.0' encoding= 'latin-1'?>", b"<?xml version='1.0' encoding\t=\t'latin-1'?>",
    b"<?xml version='1.0' encoding\n=\r\n'latin-1'\n?>", b"<?xml\tversion\r=\n'1.0'\tencoding\r\n=\t'cp1252'?>",
    b'<?xml version="1.0" encoding = "latin-1"?>', b"<?xml version = '1.0'  encoding =  'iso-8859-1'  ?>",
    b"<?xml version='1.0' encoding = 'klingon'?>", b"<?xml version='1.0' encoding = 'cp500'?>",
    b"<?xml version='1.0' encoding = 'utf-7'?>", b"<?xml version='1.0' encoding = 'utf-16'?>",
    b"<?xml version='1.0' encoding = 'us-ascii'?>", b"<?xml version='1.0' encoding = 'utf-8'?>",
    # mixed quotes
    b"<?xml version='1.0' encoding = 'latin-1\"?>", b"<?xml version='1.0' encoding=\"latin-1'?>",
    b"<?xml version=\"1.0' encoding='latin-1'?>",
    # version missing or out of its place, encoding out of its place
    b"<?xml encoding = 'latin-1'?>", b"<?xml encoding='latin-1' version='1.0'?>",
    b"<?xml version='1.0' standalone='yes' encoding='latin-1'?>",
    # standalone
    b"<?xml version='1.0' encoding = 'latin-1' standalone = 'yes'?>", b"<?xml version='1.0' encoding='latin-1' standalone=\"no\"?>",
    b"<?xml version='1.0' encoding='latin-1' standalone='maybe'?>", b"<?xml version='1.0' encoding='latin-1' standalone='YES'?>",
    b"<?xml version='1.0' encoding='latin-1' standalone='yes' ?>", b"<?xml version='1.0' encoding='latin-1'standalone='yes'?>",
    # unknown pseudo-attributes, and names only like the known ones
    b"<?xml version='1.0' foo='x' encoding='latin-1'?>", b"<?xml version='1.0' encoding='latin-1' foo='x'?>",
    b"<?xml version='1.0' ENCODING='latin-1'?>", b"<?xml version='1.0' xencoding='latin-1'?>",
    b"<?xml version='1.0' encoding2='latin-1'?>", b"<?xml version='1.0' encoding 'latin-1'?>",
    b"<?xml version='1.0' encoding= ?>", b"<?xml version='1.0' encoding=latin-1?>",
    # not the declaration
    b"<?xml-stylesheet encoding='latin-1'?>", b"<?xmlx version='1.0' encoding='latin-1'?>",
)] + [b"\xef\xbb\xbf" + with_e_acute(decl) for decl in (
    b"<?xml version='1.0' encoding = 'cp1252'?>", b"<?xml version='1,0' encoding='latin-1'?>",
    b"<?xml version='1.0' encoding = 'latin-1' bad?>",
)] + [
    ("<?xml version='1.0' encoding = '%s'?>%s" % (name, TAIL.decode())).encode(codec)
    for name, codec in (("cp1252", "utf-16"), ("utf-16", "utf-16-le"), ("latin-1", "utf-16-be"))
]

# Markup pugixml would read past but expat refuses: '<' in an attribute
# value, a name given twice, "--" inside a comment.
MARKUP = [
    b"<methodCall a='<'><methodName>echo</methodName></methodCall>",
    b"<methodCall a='1' b=\"x<y\"><methodName>echo</methodName></methodCall>",
    b"<methodCall a='&#1;<'><methodName>echo</methodName></methodCall>",
    b"<methodCall a='&#1' b='<'><methodName>echo</methodName></methodCall>",
    b"<methodCall a='&x <'><methodName>echo</methodName></methodCall>",
    b"<methodCall a='1' a='2'><methodName>echo</methodName></methodCall>",
    b"<methodCall a='1' b='2' a='&#1;'><methodName>echo</methodName></methodCall>",
    b"<methodCall a='&#1;' a='2'><methodName>echo</methodName></methodCall>",
    b"<methodCall a='1' x:a='2' A='3'><methodName>echo</methodName><params><param><value>x</value></param></params>"
    b"</methodCall>",
    b"<methodCall><!-- a -- b --><methodName>echo</methodName></methodCall>",
    b"<methodCall><!-- a ---><methodName>echo</methodName></methodCall>",
    b"<methodCall><!----><!-- - --><methodName>echo</methodName><params><param><value>x</value></param></params>"
    b"</methodCall>",
    b"<!-- -- --><methodCall/>", b"<methodCall/><!-- -- -->", b"<methodCall><!-- \x01 -- --></methodCall>",
    b"<methodCall><!-- -- \x01 --></methodCall>", b"<methodCall><int>x</int><!-- -- --></methodCall>",
    call_body(b"<string>a<!-- -- -->b</string>"), b"<methodCall><!-- --",
]

# Encoding names in the XML declaration other than those expat knows: Python
# decodes what its codec registry reads one byte a character and refuses the
# rest with its own error.
def declared(name, inner):
    return ("<?xml version='1.0' encoding='%s'?>" % name).encode() + call_body(inner).split(b"?>", 1)[1]


ENCODINGS = [
    declared("windows-1252", b"\x93caf\xe9\x94 \x80"), declared("cp1252", b"\x81"), declared("CP1252", b"a\x9d"),
    declared("latin-1", b"\xe9\x80"), declared("latin1", b"\xff"), declared("l1", b"\xe9"),
    declared("koi8-r", b"\xc1\xc2\xd7"), declared("KOI8_R", b"\xff"), declared("iso8859-15", b"\xa4"),
    declared("iso-8859-8", b"\xe0\xdb"), declared("mac-roman", b"\x80\xff"), declared("cp437", b"\x7f\xe6\x1a"),
    declared("utf8", b"\xc3\xa9"), declared("utf_8", b"x"), declared("ascii", b"\x80"), declared("unicode_escape", b"\\n\xe9"),
    declared("tis-620", b"\xa1\xff"), declared("koi8-t", b"\x80"), declared("x--cp1252-", b"\x93"),
    declared("klingon", b"x"), declared("KLINGON", b"x"), declared("utf-7", b"x"), declared("shift_jis", b"x"),
    declared("ucs-2", b"x"), declared("utf-32", b"x"), declared("utf16", b"x"), declared("rot13", b"x"),
    declared("Hex", b"x"), declared("undefined", b"x"), declared("idna", b"x"), declared("punycode", b"x"),
    declared("cp500", b"x"), declared("cp037", b"x"), declared("mbcs", b"x"),
    # the declaration's own fault, and a character XML cannot carry in it, come first
    b"<?xml version='1,0' encoding='klingon'?><methodCall/>", b"<?xml version='1.0' encoding='utf-7' x?><methodCall/>",
    b"<?xml version='1.0' encoding='klingon' \x01?><methodCall/>", b"<?xml version='1.0' encoding='cp500'",
    b"<?xml version='1.0' encoding='klingon'?><methodCall><!-- -- --></methodCall>",
    b"<?xml version='1.0' encoding='cp1252'?><methodCall>\x81<!-- -- --></methodCall>",
    declared("latin.1", b"x"), declared("iso8859.1", b"\xe9"), declared("cp.1252", b"\x93"),
    # after a byte order mark the name holds too, and positions count the mark's bytes
    b"\xef\xbb\xbf" + declared("cp1252", b"\x93"), b"\xef\xbb\xbf" + declared("cp1252", b"\x81"),
    b"\xef\xbb\xbf" + declared("cp1252", b"\x81").replace(b"?>", b"?>\n", 1), b"\xef\xbb\xbf" + declared("latin-1", b"\xe9"),
    b"\xef\xbb\xbf" + declared("iso-8859-1", b"\xe9"), b"\xef\xbb\xbf" + declared("us-ascii", b"\xc3\xa9"),
    b"\xef\xbb\xbf" + declared("utf-7", b"x"), b"\xef\xbb\xbf" + declared("cp500", b"x"),
] + [
    # UTF-16 naming an encoding of single bytes: past the declaration expat
    # reads single bytes
    ("<?xml version='1.0' encoding='%s'?>%s" % (name, TAIL.decode())).encode(codec)
    for name, codec in (("cp1252", "utf-16"), ("cp1252", "utf-16-le"), ("cp1252", "utf-16-be"), ("klingon", "utf-16-le"),
                        ("cp500", "utf-16-le"), ("utf-7", "utf-16"))
] + [("<?xml version='1.0' encoding='koi8-r'?>\n" + TAIL.decode()).encode("utf-16-le")]


def registry_names():
    """Every name of Python's codec registry, as its modules and aliases give them."""
    import encodings
    import encodings.aliases
    import pkgutil
    mods = {m.name for m in pkgutil.iter_modules(encodings.__path__) if m.name != "aliases"}
    return sorted(n for n in mods | set(encodings.aliases.aliases) if n == encodings.normalize_encoding(n).lower())


def carried(name, b):
    """The byte b is a character XML can carry in the encoding name."""
    import warnings
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            c = bytes([b]).decode(name)
    except Exception:  # noqa: BLE001 - a byte the codec refuses
        return False
    return len(c) == 1 and (c in "\t\n\r" or "\x20" <= c <= "\ud7ff" or "\ue000" <= c <= "\ufffd")


class Malformed(Base):
    def assertPythonAnswers(self, bodies):
        d = python_dispatcher()
        for body in bodies:
            with self.subTest(body=body):
                status, got = post(self.port, body)
                self.assertEqual(status, 200)
                self.assertEqual(got, d._marshaled_dispatch(body))

    def test_text_xml_cannot_carry_is_refused_as_python_does(self):
        self.assertPythonAnswers(UNCARRIABLE)
        self.assertAlive()

    def test_malformed_values_answered_as_python_does(self):
        self.assertPythonAnswers([call_body(v) for v in MALFORMED])
        self.assertAlive()

    def test_odd_documents_answered_as_python_does(self):
        self.assertPythonAnswers(ODD_DOCUMENTS)
        self.assertAlive()

    def test_text_split_by_comments_and_sections_read_whole(self):
        self.assertPythonAnswers(SPLIT_TEXT)

    def test_declarations_and_instructions_answered_as_python_does(self):
        self.assertPythonAnswers(DECLARATIONS)
        self.assertAlive()

    def test_declarations_by_the_grammar_answered_as_python_does(self):
        self.assertPythonAnswers(GRAMMAR_DECLARATIONS)
        self.assertAlive()

    def test_markup_expat_refuses_is_refused_as_python_does(self):
        self.assertPythonAnswers(MARKUP)
        self.assertAlive()

    def test_declared_encodings_read_or_refused_as_python_does(self):
        self.assertPythonAnswers(ENCODINGS)
        self.assertAlive()

    def test_every_name_of_pythons_codec_registry(self):
        # Per name: every byte above ASCII that the encoding carries, with
        # DEL and the ASCII bytes markup does not use (all read), then every
        # byte above ASCII (the first one it has not, refused where it
        # stands).
        bodies = []
        for name in registry_names():
            some = bytes(b for b in [*range(0x80, 0x100), *b"$@\\^`{}~\x7f"] if carried(name, b))
            bodies += [declared(name, some), declared(name, bytes(range(0x80, 0x100)))]
        self.assertGreater(len(bodies), 600)
        self.assertPythonAnswers(bodies)
        self.assertAlive()


class Faults(Base):
    def test_faults_arrive_with_code_and_text(self):
        p = self.proxy()
        self.assertFault(7, "seven", p.fail, 7, "seven")
        self.assertFault(1, "<class 'TypeError'>:bad type", p.fail, 0, "bad type")
        self.assertFault(1, "<class 'TypeError'>:cannot marshal <class 'datetime.timedelta'> objects", p.span)

    def test_unknown_and_underscore_names(self):
        p = self.proxy()
        for name in ("nosuch", "_private", "__init__", "_dispatch"):
            with self.subTest(name=name):
                self.assertFault(1, '<class \'Exception\'>:method "%s" is not supported' % name,
                                 p.__getattr__(name))

    def test_wrong_number_of_values(self):
        p = self.proxy()
        self.assertFault(1, "<class 'TypeError'>:echo() takes 2 positional arguments but 3 were given",
                         p.echo, 1, 2)
        self.assertFault(1, "<class 'TypeError'>:echo() missing 1 required positional argument: 'x'", p.echo)
        self.assertFault(1, "<class 'TypeError'>:fail() missing 2 required positional arguments: "
                            "'code' and 'text'", p.fail)

    def test_introspection(self):
        p = self.proxy()
        self.assertEqual(p.system.listMethods(),
                         ["echo", "fail", "quit", "slow", "span", "system.listMethods",
                          "system.methodHelp", "system.methodSignature"])
        self.assertEqual(p.system.methodHelp("echo"), "echo(x) => x\n\nReturns its value unchanged.")
        self.assertEqual(p.system.methodHelp("nosuch"), "")
        d = SimpleXMLRPCDispatcher(allow_none=True)
        d.register_introspection_functions()
        for name in ("system.listMethods", "system.methodHelp", "system.methodSignature"):
            self.assertEqual(p.system.methodHelp(name), d.system_methodHelp(name))
        self.assertEqual(p.system.methodSignature("echo"), "signatures not supported")


class Transport(Base):
    args = ("--body-limit", "100000", "--max-depth", "8", "--idle-timeout", "2")

    def test_other_paths_and_methods_get_404(self):
        body = xmlrpc.client.dumps(("x",), "echo").encode()
        for method, path in (("POST", "/"), ("POST", "/RPC2/x"), ("POST", "/other"), ("GET", "/RPC2"),
                             ("PUT", "/RPC2")):
            with self.subTest(method=method, path=path):
                status, _ = post(self.port, body, path=path, method=method)
                self.assertEqual(status, 404)
        with self.assertRaises(xmlrpc.client.ProtocolError) as cm, \
                xmlrpc.client.ServerProxy("http://127.0.0.1:%d/other" % self.port) as other:
            other.echo(1)
        self.assertEqual(cm.exception.errcode, 404)
        self.assertAlive()

    def test_malformed_xml_is_a_fault(self):
        for body in (b"garbage", b"", b"<methodCall><methodName>echo</methodName><params>",
                     b"<methodCall><params/></methodCall>",
                     b"<methodCall><methodName>echo</methodName><params><param><value><foo/></value>"
                     b"</param></params></methodCall>",
                     b"<methodCall><methodName>echo</methodName><params><param><value><int>x</int>"
                     b"</value></param></params></methodCall>"):
            with self.subTest(body=body):
                status, got = post(self.port, body)
                self.assertEqual(status, 200)
                with self.assertRaises(xmlrpc.client.Fault) as cm:
                    xmlrpc.client.loads(got)
                self.assertEqual(cm.exception.faultCode, 1)
        self.assertAlive()

    def test_nesting_deeper_than_the_limit(self):
        v = 1
        for _ in range(10):
            v = [v]
        self.assertFault(1, "<class 'xmlrpc.client.ResponseError'>:"
                            "ResponseError('value nesting deeper than 8 levels')", self.proxy().echo, v)
        self.assertAlive()

    def test_oversize_body_is_refused_with_413(self):
        with self.assertRaises(xmlrpc.client.ProtocolError) as cm:
            self.proxy().echo("x" * 200000)
        self.assertEqual(cm.exception.errcode, 413)
        self.assertAlive()

    def test_keep_alive_and_http_1_0(self):
        body = xmlrpc.client.dumps(("k",), "echo").encode()
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        for _ in range(3):  # one connection, several requests
            conn.request("POST", "/RPC2", body=body, headers={"Content-Type": "text/xml"})
            resp = conn.getresponse()
            self.assertEqual(resp.status, 200)
            self.assertEqual(xmlrpc.client.loads(resp.read())[0][0], "k")
            self.assertFalse(resp.will_close)
        conn.close()
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(b"POST /RPC2 HTTP/1.0\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n"
                      % len(body) + body)
            data = b""
            while True:  # the server closes after an HTTP/1.0 answer
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        head, _, answer = data.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.0 200"))
        self.assertEqual(xmlrpc.client.loads(answer)[0][0], "k")

    def test_idle_connection_is_closed(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=20) as s:
            started = time.monotonic()
            self.assertEqual(s.recv(10), b"")
            self.assertGreater(time.monotonic() - started, 1.0)
        self.assertAlive()

    def test_client_leaving_mid_request(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(b"POST /RPC2 HTTP/1.1\r\nContent-Length: 1000\r\n\r\n<methodCall>")
        self.assertAlive()


class Concurrency(Base):
    def test_many_clients_on_kept_connections(self):
        errors = []

        def client(n):
            try:
                p = self.proxy()
                for i in range(40):
                    v = {"client": n, "i": i, "s": "x" * (i % 7)}
                    if p.echo(v) != v:
                        errors.append((n, i))
            except Exception as e:  # noqa: BLE001 - any failure fails the test
                errors.append((n, repr(e)))

        threads = [threading.Thread(target=client, args=(n,)) for n in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])

    def test_one_request_at_a_time(self):
        times = []

        def call():
            self.proxy().slow(300)
            times.append(time.monotonic())

        started = time.monotonic()
        threads = [threading.Thread(target=call) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertGreaterEqual(max(times) - started, 0.6)


class Lifetime(unittest.TestCase):
    def test_sigterm_ends_the_server(self):
        proc, _ = start()
        proc.terminate()
        self.assertEqual(proc.wait(timeout=10), 0)
        proc.stdout.close()

    def test_system_exit_ends_it_with_its_status(self):
        proc, port = start()
        with self.assertRaises((ConnectionError, http.client.HTTPException, OSError)), \
                xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % port) as p:
            p.quit(3)
        self.assertEqual(proc.wait(timeout=10), 3)
        proc.stdout.close()

    def test_exits_when_its_parent_dies(self):
        # A shell parent starts the server and dies once it serves: the
        # server must follow.
        parent = subprocess.Popen(["/bin/sh", "-c", '"$0" & echo $! >&2; wait', PROGRAM],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        pid = int(parent.stderr.readline())
        try:
            int(parent.stdout.readline())  # the port: it serves
            parent.kill()
            parent.wait()
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and alive(pid):
                time.sleep(0.05)
            self.assertFalse(alive(pid), "the server outlived its parent")
        finally:
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
            parent.stdout.close()
            parent.stderr.close()


def alive(pid):
    """True while the process runs (a zombie waiting for its reaper does not)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return not f.read().rpartition(") ")[2].startswith("Z")
    except FileNotFoundError:
        return False


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main(verbosity=2)
