"""Read Kavrin signature files with numpy.

    import kavrin_signatures
    sigs = kavrin_signatures.open_signatures("collection.sig")
    sigs.names        # list of str, one per record (bytes decoded as Latin-1)
    sigs.fields       # structured array: unique_terms, text_length, total_terms,
                      # quality, offset_begin, offset_end, reserved1, reserved2
    sigs.bits         # np.uint8 array, shape (M, W // 8): the packed signature bits,
                      # byte k holding bits 8k..8k+7, most significant bit first
    np.unpackbits(sigs.bits, axis=1)   # one 0/1 column per signature bit

The records are a read-only memory map of the file: nothing is copied until
used, so files larger than memory can be opened. The packed bits can be
handed to FAISS binary indexes (IndexBinaryFlat takes uint8 codes of W/8
bytes) or to scikit-learn after np.unpackbits.
"""

import os
from dataclasses import dataclass
from functools import cached_property

import numpy as np

FIELD_NAMES = ("unique_terms", "text_length", "total_terms", "quality",
               "offset_begin", "offset_end", "reserved1", "reserved2")
_FIXED_HEADER = 88  # bytes of the header this version writes


@dataclass
class Header:
    header_size: int
    version: int
    max_name_length: int  # N
    width: int            # W, bits
    density: int          # D
    seed: int
    method: str

    @property
    def record_size(self):
        return self.max_name_length + 33 + self.width // 8


@dataclass
class Signatures:
    path: str
    header: Header
    records: np.ndarray  # structured memory map, one element per record

    def __len__(self):
        return len(self.records)

    # Decoded once: every record of the map is read to build the list.
    @cached_property
    def names(self):
        return [bytes(n).split(b"\0", 1)[0].decode("latin-1") for n in self.records["name"]]

    @property
    def fields(self):
        return self.records[list(FIELD_NAMES)]

    @property
    def bits(self):
        return self.records["bits"]


def read_header(path):
    """The header of the signature file at `path`; ValueError when it is not one."""
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        raw = f.read(_FIXED_HEADER)
    if len(raw) < 24:
        raise ValueError(f"{path} is not a signature file: {size} bytes, shorter than a header")
    ints = np.frombuffer(raw[:24], dtype="<i4")
    header_size, version, names, width, density = (int(v) for v in ints[:5])
    # As the program: versions 1 and 2 only.
    if version not in (1, 2):
        raise ValueError(f"{path} is not a signature file: its format version field is {version} "
                         f"(signature files have version 1 or 2)")
    seed = int(ints[5]) if version > 1 else 0
    method_at = 24 if version > 1 else 20
    method = raw[method_at:method_at + 64].split(b"\0", 1)[0].decode("latin-1")
    if header_size < method_at + 64 or header_size > size:
        raise ValueError(f"{path} is not a signature file: header size {header_size}")
    if names < 0 or width <= 0 or width % 8:
        raise ValueError(f"{path} is not a signature file: N {names}, W {width}")
    return Header(header_size, version, names, width, density, seed, method)


def open_signatures(path):
    """Opens the signature file at `path` as a read-only memory map."""
    header = read_header(path)
    size = os.path.getsize(path)
    record = header.record_size
    count, rest = divmod(size - header.header_size, record)
    if rest:
        raise ValueError(f"Signature file {path} ends inside a record ({rest} bytes after the "
                         f"last whole record): it is truncated")
    dtype = np.dtype([("name", f"S{header.max_name_length + 1}")] +
                     [(f, "<i4") for f in FIELD_NAMES] +
                     [("bits", np.uint8, (header.width // 8,))])
    assert dtype.itemsize == record
    if count == 0:
        records = np.zeros(0, dtype=dtype)
    else:
        records = np.memmap(path, dtype=dtype, mode="r", offset=header.header_size,
                            shape=(count,))
    return Signatures(path, header, records)
