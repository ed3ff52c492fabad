#!/usr/bin/env python3
"""Side-by-side table of one bench-faiss.sh run: kavrin's figures
(WORKDIR/figures.txt, written by bench-docsim) beside FAISS's
(WORKDIR/faiss.txt, faissbench lines), with the ratios the targets name.
    bench-faiss.py WORKDIR"""
import sys

workdir = sys.argv[1]
fig = {}
for line in open(workdir + "/figures.txt"):
    key, value = line.split()
    fig[key] = float(value)
faiss = {}  # (kind, threads) -> (qps, recall)
for line in open(workdir + "/faiss.txt"):
    if not line.startswith("kind="):
        continue
    f = dict(item.split("=", 1) for item in line.split())
    key, run = (f["kind"], int(f["threads"])), (float(f["qps"]), float(f["recall"]), int(f["nq"]))
    if key not in faiss or run[0] > faiss[key][0]:  # a setting timed twice counts at its best
        faiss[key] = run
threads = (1, 8)
docsim = sorted({k[len("docsim_qps_"):].rsplit("_", 1)[0] for k in fig if k.startswith("docsim_qps_")},
                key=lambda s: (int(s.split("_")[0][1:]), int(s.split("_")[1][1:])))


def row(name, cells):
    print(f"{name:<52}" + "".join(f"{c:>22}" for c in cells))


print(f"{int(fig['records'])} records x 1024 bits, {int(fig['queries'])} queries, k = 10; "
      "q/s (recall@10, tie-aware)")
row("", [f"{t} thread{'s' if t > 1 else ''}" for t in threads])
row("kavrin exhaustive-docsim", [f"{fig[f'exhaustive_qps_{t}']:.0f}" for t in threads])
row("FAISS IndexBinaryFlat (its faster query batching)", [f"{faiss[('flat', t)][0]:.0f}" for t in threads])
row("compute-bound limit (best kernel, L1, no selection)", [f"{fig[f'bound_qps_{t}']:.0f}" for t in threads])
row("  exhaustive-docsim / FAISS Flat (target >= 3.5)",
    [f"{fig[f'exhaustive_qps_{t}'] / faiss[('flat', t)][0]:.2f}x" for t in threads])
row("  exhaustive-docsim / limit (target >= 0.85)",
    [f"{fig[f'exhaustive_qps_{t}'] / fig[f'bound_qps_{t}']:.2f}" for t in threads])
for s in docsim:
    r, rr = s.split("_")
    row(f"kavrin docsim radius {r[1:]}, re-rank {rr[1:]}",
        [f"{fig[f'docsim_qps_{s}_{t}']:.0f} ({fig[f'docsim_recall_{s}_{t}']:.3f})" for t in threads])
hnsw = sorted({k for k, _ in faiss if k.startswith("hnsw")}, key=lambda k: int(k[4:]))
peers = [k for k in ("mh1", "mh2") if (k, 1) in faiss] + [k for k in hnsw if (k, 1) in faiss]
names = {"mh1": "FAISS MultiHash 64x16, nflip 1", "mh2": "FAISS MultiHash 64x16, nflip 2"}
for k in peers:
    nq = faiss[(k, 1)][2]
    first = f" (first {nq} queries)" if nq != int(fig["queries"]) else ""
    row(names.get(k, f"FAISS HNSW M 32, efSearch {k[4:]}") + first,
        [f"{faiss[(k, t)][0]:.0f} ({faiss[(k, t)][1]:.3f})" for t in threads])

print("docsim against each FAISS setting at equal recall (the fastest docsim setting whose recall "
      "is at most 0.01 below):")
for k in peers:
    cells = []
    for t in threads:
        qps, recall, _ = faiss[(k, t)]
        best = None
        for s in docsim:
            q, rc = fig[f"docsim_qps_{s}_{t}"], fig[f"docsim_recall_{s}_{t}"]
            if rc >= recall - 0.01 and (best is None or q > best[1]):
                best = (s, q, rc)
        if best is None:
            cells.append("none reaches it")
        else:
            s = best[0].split("_")
            cells.append(f"r{s[0][1:]} R{s[1][1:]} {best[1] / qps:.2f}x")
    row(f"  vs {names.get(k, 'HNSW efSearch ' + k[4:])}", cells)


def isa():
    flags = ""
    for line in open("/proc/cpuinfo"):
        if line.startswith("flags"):
            flags = line
            break
    if " avx512bw" in flags:
        return "AVX-512"
    return "AVX2" if " avx2" in flags else "no AVX2"


def peer_at(recall, t):
    """HNSW q/s at `recall` on t threads, interpolated linearly between the two
    efSearch settings around it; None outside its curve."""
    curve = sorted((faiss[(k, t)][1], faiss[(k, t)][0]) for k in hnsw if (k, t) in faiss)
    for (r0, q0), (r1, q1) in zip(curve, curve[1:]):
        if r0 <= recall <= r1:
            return q0 if r1 == r0 else q0 + (q1 - q0) * (recall - r0) / (r1 - r0)
    return None


print()
print(f"docsim against FAISS HNSW M 32 on its efSearch curve ({', '.join(k[4:] for k in hnsw)}), "
      f"{isa()} CPU; peer q/s interpolated at docsim's recall; exhaustive-docsim "
      f"{fig['exhaustive_qps_1']:.0f} / {fig['exhaustive_qps_8']:.0f} q/s (1 / 8 threads)")
head = ["setting", "recall"]
for t in threads:
    head += [f"q/s {t}t", f"HNSW {t}t", f"ratio {t}t", f"/exh. {t}t"]
print("".join(f"{h:>12}" for h in head))
for s_ in docsim:
    r, rr = s_.split("_")
    recall = fig[f"docsim_recall_{s_}_1"]
    cells = [f"r{r[1:]} R{rr[1:]}", f"{recall:.3f}"]
    for t in threads:
        q = fig[f"docsim_qps_{s_}_{t}"]
        p_ = peer_at(recall, t)
        cells += [f"{q:.0f}", "-" if p_ is None else f"{p_:.0f}",
                  "-" if p_ is None else f"{q / p_:.2f}x", f"{q / fig[f'exhaustive_qps_{t}']:.2f}x"]
    print("".join(f"{c:>12}" for c in cells))
