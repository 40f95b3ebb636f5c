#!/usr/bin/env python3
"""Hash tables of texts in the server's sources use the keyed hash.

Texts that index a table may come from a request, and the standard library's
string hash has a fixed, public seed: a peer can send keys crafted to fall on
one slot. So no source of the server hashes texts with std::hash, and every
unordered container keyed by texts names rpc::KeyedHash.

Usage: check_keyed_tables.py SOURCE_ROOT
"""
import pathlib
import re
import sys

FOLDERS = ("rpc", "lumoreport", "halq")
STD_HASH = re.compile(r"std::hash\s*<\s*(?:const\s+)?std::(?:string|string_view|basic_string)\b")
CONTAINER = re.compile(r"unordered_(?:multi)?(?:map|set)\s*<\s*(?:const\s+)?std::(?:string|string_view)\b")


def declaration(text, start):
    """The template argument list that opens at or after start."""
    depth = 0
    for i in range(text.index("<", start), len(text)):
        if text[i] == "<":
            depth += 1
        elif text[i] == ">":
            depth -= 1
            if depth == 0:
                return text[start:i + 1]
    return text[start:]


def faults(path, text):
    for m in STD_HASH.finditer(text):
        yield path, text.count("\n", 0, m.start()) + 1, "std::hash of a text: use rpc::keyed_hash"
    for m in CONTAINER.finditer(text):
        if "KeyedHash" not in declaration(text, m.start()):
            yield path, text.count("\n", 0, m.start()) + 1, "table of texts without rpc::KeyedHash"


def main():
    root = pathlib.Path(sys.argv[1])
    found = []
    for folder in FOLDERS:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in (".h", ".cpp", ".inc"):
                continue
            rel = path.relative_to(root).as_posix()
            found += faults(rel, path.read_text(encoding="utf-8", errors="replace"))
    for rel, line, what in found:
        print(f"{rel}:{line}: {what}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
