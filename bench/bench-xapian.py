#!/usr/bin/env python3
"""The Xapian peer of bench-index.sh: indexes the TREC <DOC> records of a
file with TermGenerator (English stemmer, the same stop list) into a new
WritableDatabase, one thread, and prints the bytes read and the seconds.

usage: bench-xapian.py TREC-FILE STOPLIST DATABASE-DIR MEGABYTES positions|nopositions
"""
import re
import sys
import time

import xapian


def main():
    path, stoplist, db_dir, megabytes, mode = sys.argv[1:6]
    limit = int(float(megabytes) * 1e6)
    stopper = xapian.SimpleStopper()
    with open(stoplist, encoding="latin-1") as f:
        for word in f.read().split():
            stopper.add(word.lower())
    start = time.monotonic()
    db = xapian.WritableDatabase(db_dir, xapian.DB_CREATE_OR_OVERWRITE)
    generator = xapian.TermGenerator()
    generator.set_stemmer(xapian.Stem("english"))
    generator.set_stopper(stopper)
    positions = mode == "positions"
    done = 0
    docno = re.compile(rb"<DOCNO>\s*(\S+)\s*</DOCNO>")
    with open(path, "rb") as f:
        record = []
        for line in f:
            record.append(line)
            if not line.startswith(b"</DOC>"):
                continue
            data = b"".join(record)
            record = []
            doc = xapian.Document()
            generator.set_document(doc)
            text = data.decode("latin-1")
            if positions:
                generator.index_text(text)
            else:
                generator.index_text_without_positions(text)
            found = docno.search(data)
            if found:
                doc.add_boolean_term("Q" + found.group(1).decode("latin-1"))
            db.add_document(doc)
            done += len(data)
            if done >= limit:
                break
    db.commit()
    db.close()
    print("%d %.3f" % (done, time.monotonic() - start))


main()
