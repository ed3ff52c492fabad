#!/usr/bin/env python3
"""Side-by-side table of one bench-faiss.sh run, one per kavrin kernel:
kavrin's figures (WORKDIR/KERNEL-ROUND/figures.txt, written by bench-docsim)
beside FAISS's (WORKDIR/faiss.txt, faissbench lines), each figure at its best
round, with the ratios: exhaustive-docsim against IndexBinaryFlat and the
compute-bound limit, each docsim setting against HNSW's q/s interpolated on
its efSearch curve at docsim's recall.
    bench-faiss.py WORKDIR
bench-scale.py reads its runs with the functions below."""
import glob
import os
import sys

THREADS = (1, 8)


def read_figures(path):
    fig = {}
    for line in open(path):
        key, value = line.split()
        fig[key] = float(value)
    return fig


def best_figures(paths):
    """The figures of several rounds: each q/s at its best round (recall and
    sizes are the same in every round)."""
    best = {}
    for path in paths:
        for key, value in read_figures(path).items():
            if key not in best or ("_qps_" in key and value > best[key]):
                best[key] = value
    return best


def read_faiss(path):
    """(kind, threads) -> (qps, recall, queries), each at its best run."""
    faiss = {}
    for line in open(path):
        if not line.startswith("kind="):
            continue
        f = dict(item.split("=", 1) for item in line.split())
        key = (f["kind"], int(f["threads"]))
        run = (float(f["qps"]), float(f["recall"]), int(f["nq"]))
        if key not in faiss or run[0] > faiss[key][0]:
            faiss[key] = run
    return faiss


def hnsw_kinds(faiss):
    return sorted({k for k, _ in faiss if k.startswith("hnsw")}, key=lambda k: int(k[4:]))


def peer_at(faiss, recall, t):
    """HNSW q/s at `recall` on t threads, interpolated linearly between the two
    efSearch settings around it, and its mark: "" when so interpolated; ">"
    below the curve, where it is the q/s of the setting of least recall, which
    HNSW at `recall` would at least reach; "<" above it, the q/s of the
    setting of most recall, which HNSW at `recall` would not reach. None
    without a curve."""
    curve = sorted((faiss[(k, t)][1], faiss[(k, t)][0]) for k in hnsw_kinds(faiss) if (k, t) in faiss)
    if not curve:
        return None
    if recall < curve[0][0]:
        return curve[0][1], ">"
    for (r0, q0), (r1, q1) in zip(curve, curve[1:]):
        if r0 <= recall <= r1:
            return (q0 if r1 == r0 else q0 + (q1 - q0) * (recall - r0) / (r1 - r0)), ""
    return curve[-1][1], "<"


RATIO_MARK = {"": "", ">": "<", "<": ">"}  # a bound on the peer bounds the ratio the other way


BOUNDS_NOTE = ("; >: docsim's recall is below HNSW's curve, whose lowest setting is shown (HNSW at equal "
               "recall would be at least as fast); <: above it, whose highest setting is shown (HNSW at "
               "equal recall would be slower)")


def docsim_settings(fig):
    """Settings as "r2_R100", by radius, then re-rank depth."""
    names = {k[len("docsim_qps_"):].rsplit("_", 1)[0] for k in fig if k.startswith("docsim_qps_")}
    return sorted(names, key=lambda s: (int(s.split("_")[0][1:]), int(s.split("_")[1][1:])))


def setting_label(s):
    r, rr = s.split("_")
    return f"r{r[1:]} R{rr[1:]}"


def cpu_isa():
    for line in open("/proc/cpuinfo"):
        if line.startswith("flags"):
            if " avx512bw" in line:
                return "AVX-512"
            return "AVX2" if " avx2" in line else "no AVX2"
    return "unknown"


def load_average(path):
    """The 1-minute load average sampled through the run: mean (min-max)."""
    samples = [float(x) for x in open(path).read().split()] if os.path.exists(path) else []
    if not samples:
        return "load average not sampled"
    return (f"load average {sum(samples) / len(samples):.1f} ({min(samples):.1f}-{max(samples):.1f}, "
            f"{len(samples)} samples)")


def read_run(workdir):
    return dict(line.rstrip("\n").split(" ", 1) for line in open(os.path.join(workdir, "run.txt")))


def print_table(fig, faiss, kernel, run, load):
    queries = int(fig["queries"])
    print(f"{int(fig['records'])} records x 1024 bits, {queries} queries (records 0-{queries - 1} "
          f"of a shuffled file), k = 10, recall@10 tie-aware")
    print(f"{run['cpu']}, {cpu_isa()}; kavrin kernel {kernel}; FAISS built {run['faiss_level']}; "
          f"best of {run['rounds']} interleaved rounds; {load}")
    name_w = 46

    def row(name, recall, cells):
        print(f"{name:<{name_w}}{recall:>7}" + "".join(f"{c:>11}" for c in cells))

    row("", "", [f"{t} thread{'s' if t > 1 else ''}" if i == 1 else "" for t in THREADS for i in range(3)])
    row("", "recall", ["kavrin q/s", "reference", "ratio"] * len(THREADS))

    def versus(name, recall, ours, reference):
        """reference(t): (q/s, mark) as peer_at gives, or None."""
        cells = []
        for t in THREADS:
            q, p = ours(t), reference(t)
            ratio = "-" if q is None or p is None else f"{RATIO_MARK[p[1]]}{q / p[0]:.2f}x"
            cells += ["-" if q is None else f"{q:.0f}", "-" if p is None else f"{p[1]}{p[0]:.0f}", ratio]
        row(name, recall, cells)

    exhaustive = lambda t: fig[f"exhaustive_qps_{t}"]
    versus("exhaustive-docsim / FAISS IndexBinaryFlat", "1.000", exhaustive,
           lambda t: (faiss[("flat", t)][0], ""))
    versus("exhaustive-docsim / compute-bound limit", "", exhaustive,
           lambda t: (fig[f"bound_qps_{t}"], ""))
    bounded = False
    for s in docsim_settings(fig):
        recall = fig[f"docsim_recall_{s}_1"]
        bounded |= any(p is not None and p[1] for p in (peer_at(faiss, recall, t) for t in THREADS))
        versus(f"docsim {setting_label(s)} / HNSW at its recall", f"{recall:.3f}",
               lambda t: fig[f"docsim_qps_{s}_{t}"], lambda t: peer_at(faiss, recall, t))
    names = {"mh1": "FAISS MultiHash 64x16, nflip 1", "mh2": "FAISS MultiHash 64x16, nflip 2"}
    for k in [k for k in ("mh1", "mh2") if (k, 1) in faiss] + hnsw_kinds(faiss):
        nq = faiss[(k, 1)][2]
        first = f" (first {nq} q)" if nq != queries else ""
        versus(names.get(k, f"FAISS HNSW M 32, efSearch {k[4:]}") + first, f"{faiss[(k, 1)][1]:.3f}",
               lambda t: None, lambda t: (faiss[(k, t)][0], "") if (k, t) in faiss else None)
    print(f"docsim: radius r, re-rank R, SEARCH-DOC-ORDER {run['order']}; HNSW's q/s interpolated "
          "linearly between the efSearch settings around docsim's recall" +
          (BOUNDS_NOTE if bounded else ""))


def main():
    workdir = sys.argv[1]
    run = read_run(workdir)
    faiss = read_faiss(os.path.join(workdir, "faiss.txt"))
    load = load_average(os.path.join(workdir, "load.txt"))
    for i, k in enumerate(run["kernels"].split()):
        rounds = sorted(glob.glob(os.path.join(workdir, f"{k}-*")))
        kernel = open(os.path.join(rounds[0], "kernel.txt")).read().strip()
        if i:
            print()
        print_table(best_figures([os.path.join(r, "figures.txt") for r in rounds]), faiss, kernel, run,
                    load)


if __name__ == "__main__":
    main()
