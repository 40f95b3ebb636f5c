"""The reference figure of the report benchmark: Python's minidom building the
tree of a ResultsDetails.xml (read beforehand, not timed) and pretty-printing
it. Prints the seconds taken."""
import sys
import time
import xml.etree.ElementTree as ET
from xml.dom import minidom

source = ET.parse(sys.argv[1]).getroot()
start = time.perf_counter()
doc = minidom.Document()
stack = [(source, doc)]
while stack:
    src, parent = stack.pop()
    node = doc.createElement(src.tag)
    for k, v in src.attrib.items():
        node.setAttribute(k, v)
    if src.text and src.text.strip():
        node.appendChild(doc.createTextNode(src.text))
    parent.appendChild(node)
    stack.extend((child, node) for child in reversed(list(src)))
text = doc.toprettyxml(indent="  ")
print("%.3f" % (time.perf_counter() - start))
