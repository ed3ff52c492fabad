"""Checks python/kavrin_signatures.py against `kavrin info` on a signature
file written by `kavrin index`.

    python3 tests/python/test_signatures.py path/to/kavrin
"""

import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "python"))
import kavrin_signatures  # noqa: E402

COLLECTION = b"".join(
    b"<DOC><DOCNO>%s</DOCNO>%s</DOC>\n" % (name, text) for name, text in [
        (b"d1", b"red fox jumps over the lazy dog"),
        (b"a name with blanks", b"blue whale sings"),
        (b"exactly-twelve", b"green frog"),       # cut to MAX-DOCNAME-LENGTH 12
        (b"d4", b""),
        (b"d5", b"red fox " * 40),
    ])

CONFIG = """TARGET-FORMAT = wsj
TARGET-PATH = c.trec
CHARMASK = alpha
SIGNATURE-PATH = c.sig
SIGNATURE-WIDTH = 1000
SIGNATURE-DENSITY = 7
SIGNATURE-METHOD = TRADITIONAL
MAX-DOCNAME-LENGTH = 12
"""


def escape(name):
    """A name as `kavrin info` prints it: blanks, control bytes, bytes above 0x7e and the
    backslash as \\xNN."""
    return "".join(c if 32 < ord(c) < 127 and c != "\\" else "\\x%02x" % ord(c) for c in name)


def info_records(kavrin, work, count):
    out = subprocess.run([kavrin, "info", "-INFO-RECORDS", "0-%d" % (count - 1)], cwd=work,
                         check=True, capture_output=True, text=True).stdout
    records = []
    for line in out.splitlines():
        if not line.startswith("record "):
            continue
        head, name = line.split(" name ", 1)
        words = head.split()
        fields = dict(zip(words[2::2], words[3::2]))
        records.append((int(words[1]), name, fields))
    return out, records


def main():
    kavrin = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "c.trec"), "wb") as f:
            f.write(COLLECTION)
        with open(os.path.join(work, "config.txt"), "w") as f:
            f.write(CONFIG)
        subprocess.run([kavrin, "index"], cwd=work, check=True, capture_output=True)

        sigs = kavrin_signatures.open_signatures(os.path.join(work, "c.sig"))
        assert sigs.header.width == 1000 and sigs.header.max_name_length == 12, sigs.header
        assert sigs.bits.shape == (len(sigs), 125) and sigs.bits.dtype.name == "uint8"
        out, records = info_records(kavrin, work, len(sigs))
        assert "records: %d" % len(sigs) in out, out
        assert len(records) == len(sigs) == 5, (len(records), len(sigs))
        for i, (number, name, fields) in enumerate(records):
            assert number == i
            assert escape(sigs.names[i]) == name, (sigs.names[i], name)
            for field in kavrin_signatures.FIELD_NAMES:
                assert int(fields[field]) == int(sigs.fields[field][i]), (i, field)
            assert fields["signature"] == sigs.bits[i].tobytes().hex(), i
        assert sigs.names[:3] == ["d1", "a name with ", "exactly-twel"], sigs.names
        # Decoded once and kept, not rebuilt on every access.
        assert sigs.names is sigs.names

        # A truncated file is refused, as every mode of kavrin refuses it.
        with open(os.path.join(work, "c.sig"), "r+b") as f:
            f.truncate(os.path.getsize(os.path.join(work, "c.sig")) - 3)
        try:
            kavrin_signatures.open_signatures(os.path.join(work, "c.sig"))
            raise AssertionError("a truncated signature file was opened")
        except ValueError as e:
            assert "ends inside a record" in str(e), e

        # Versions the program refuses are refused here too.
        for version in (0, 3, 9):
            with open(os.path.join(work, "c.sig"), "r+b") as f:
                f.seek(4)
                f.write(version.to_bytes(4, "little"))
            try:
                kavrin_signatures.read_header(os.path.join(work, "c.sig"))
                raise AssertionError("a header of version %d was read" % version)
            except ValueError as e:
                assert "format version field is %d" % version in str(e), e
    print("python reader: every record matches kavrin info")


if __name__ == "__main__":
    main()
