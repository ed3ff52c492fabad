#!/usr/bin/env python3
"""Writes a TREC <DOC> collection of real English text built from the
machine's documentation (/usr/share/doc and the man pages), cut into records
of about 4 KB at paragraph breaks and repeated until the wanted size.

usage: make-trec-corpus.py OUTPUT MEGABYTES
"""
import gzip
import os
import sys

RECORD = 4096


def texts():
    for root in ("/usr/share/doc", "/usr/share/man"):
        for top, dirs, files in os.walk(root):
            dirs.sort()
            for name in sorted(files):
                path = os.path.join(top, name)
                if os.path.islink(path) or not os.path.isfile(path):
                    continue
                try:
                    if name.endswith(".gz"):
                        with gzip.open(path, "rb") as f:
                            data = f.read()
                    else:
                        with open(path, "rb") as f:
                            data = f.read()
                except (OSError, EOFError):
                    continue
                # Text only: no NUL byte, mostly printable ASCII.
                if not data or b"\0" in data[:4096]:
                    continue
                sample = data[:4096]
                if sum(32 <= c < 127 or c in (9, 10, 13) for c in sample) < 0.95 * len(sample):
                    continue
                yield data.replace(b"<", b" ").replace(b">", b" ").replace(b"\0", b" ")


def records():
    for data in texts():
        start = 0
        while start < len(data):
            # At a paragraph break after RECORD bytes, else at a line break.
            end = data.find(b"\n\n", start + RECORD, start + 4 * RECORD)
            if end < 0:
                end = data.find(b"\n", start + RECORD)
            end = len(data) if end < 0 else end + 1
            yield data[start:end]
            start = end


def main():
    out_path, megabytes = sys.argv[1], float(sys.argv[2])
    want = int(megabytes * 1e6)
    base = list(records())
    if not base:
        sys.exit("no text found under /usr/share/doc or /usr/share/man")
    written = 0
    n = 0
    with open(out_path, "wb") as out:
        while written < want:
            for text in base:
                doc = b"<DOC>\n<DOCNO> DOC-%d </DOCNO>\n<TEXT>\n%s\n</TEXT>\n</DOC>\n" % (n, text)
                out.write(doc)
                written += len(doc)
                n += 1
                if written >= want:
                    break
    print("%d records, %.1f MB, from %d distinct records" % (n, written / 1e6, len(base)))


main()
