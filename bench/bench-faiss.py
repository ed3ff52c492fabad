#!/usr/bin/env python3
"""FAISS on the signatures a bench-docsim run used, with the same queries,
k = 10 and thread counts; prints its figures and the ratios against kavrin's
figures in WORKDIR/figures.txt."""
import struct
import sys
import time

import faiss
import numpy as np

workdir = sys.argv[1]
fig = {}
for line in open(workdir + "/figures.txt"):
    key, value = line.split()
    fig[key] = float(value)

raw = open(workdir + "/sig.bin", "rb").read()
header_size, version, names, width = struct.unpack("<4i", raw[:16])
record = names + 33 + width // 8
m = (len(raw) - header_size) // record
rows = np.frombuffer(raw, dtype=np.uint8, offset=header_size, count=m * record).reshape(m, record)
data = np.ascontiguousarray(rows[:, names + 33:names + 33 + width // 8])
# A generic FAISS build is slow at exhaustive search: a subset of the queries
# gives its rates (the kavrin figures are per second as well).
nq = min(int(fig["queries"]), 2000)
queries = data[:nq]
threads = (1, 8)


def timed_search(index, t):
    faiss.omp_set_num_threads(t)
    start = time.perf_counter()
    distances, _ = index.search(queries, 10)
    return nq / (time.perf_counter() - start), distances


def recall(truth, got):
    # A result counts when it is no farther than the true 10th neighbour.
    bound = truth[:, 9:10]
    return float(np.mean(got <= bound))


print(f"FAISS {faiss.__version__}, {m} signatures of {width} bits, {nq} queries, k = 10")
flat = faiss.IndexBinaryFlat(width)
flat.add(data)
truth = None
for t in threads:
    qps, d = timed_search(flat, t)
    truth = d if truth is None else truth
    ours = fig[f"exhaustive_qps_{t}"]
    print(f"IndexBinaryFlat, {t} thread(s): {qps:.0f} q/s; exhaustive-docsim {ours:.0f} q/s: "
          f"{ours / qps:.1f}x")

mh = faiss.IndexBinaryMultiHash(width, 64, 16)
mh.add(data)
docsim = sorted({k.split("_", 2)[2].rsplit("_", 1)[0] for k in fig if k.startswith("docsim_qps_")})
for nflip in (0, 1, 2):
    mh.nflip = nflip
    for t in threads:
        qps, d = timed_search(mh, t)
        d = np.where(d < 0, 1 << 30, d)
        r = recall(truth, d)
        # The fastest docsim setting with at least this recall.
        best = None
        for s in docsim:
            q, rc = fig.get(f"docsim_qps_{s}_{t}"), fig.get(f"docsim_recall_{s}_{t}")
            if q is not None and rc >= r - 0.005 and (best is None or q > best[1]):
                best = (s, q, rc)
        line = (f"IndexBinaryMultiHash 64x16 bits, nflip {nflip}, {t} thread(s): {qps:.0f} q/s, "
                f"recall@10 {r:.3f}")
        if best:
            line += (f"; docsim {best[0]} (recall {best[2]:.3f}) {best[1]:.0f} q/s: "
                     f"{best[1] / qps:.1f}x")
        else:
            line += "; no docsim setting tried reaches this recall"
        print(line)
