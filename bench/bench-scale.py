#!/usr/bin/env python3
"""Table and plot of one bench-scale.sh run: per collection size (WORKDIR/mN,
bench-docsim's figures.txt and faissbench's faiss.txt), createisl, docsim at
the fastest setting whose recall@10 reaches 0.9, exhaustive-docsim and FAISS
HNSW at docsim's recall, on 1 and 8 threads; q/s against records, log-log,
drawn to PNG.
    bench-scale.py WORKDIR PNG
    bench-scale.py truth EXHAUSTIVE_OUT QUERIES TRUTH   (faissbench's true
        distances, QUERIES x 10 int32, from exhaustive-docsim's run lines)"""
import glob
import os
import re
import runpy
import struct
import sys
import types

# bench-faiss.py's table helpers (its name is no module name).
bf = types.SimpleNamespace(**runpy.run_path(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "bench-faiss.py")))

K = 10
RECALL_FLOOR = 0.9


def write_truth(exhaustive_out, queries, path):
    dists = {}
    for line in open(exhaustive_out):
        f = line.split()
        dists.setdefault(int(f[0]), []).append(int(f[6]))
    with open(path, "wb") as out:
        for q in range(queries):
            d = dists[q][:K]
            out.write(struct.pack(f"<{K}i", *(d + [d[-1]] * (K - len(d)))))


def pick_setting(fig):
    """The fastest setting on 8 threads whose recall reaches the floor, else
    the one of highest recall."""
    settings = bf.docsim_settings(fig)
    good = [s for s in settings if fig[f"docsim_recall_{s}_1"] >= RECALL_FLOOR]
    if good:
        return max(good, key=lambda s: fig[f"docsim_qps_{s}_8"])
    return max(settings, key=lambda s: fig[f"docsim_recall_{s}_1"])


def hnsw_bracket(faiss, recall):
    """The efSearch settings around `recall` on HNSW's curve, as text."""
    curve = sorted((faiss[(k, 1)][1], int(k[4:])) for k in bf.hnsw_kinds(faiss) if (k, 1) in faiss)
    if not curve:
        return "-"
    if recall < curve[0][0]:
        return f"{curve[0][1]} ({curve[0][0]:.3f})"
    for (r0, e0), (r1, e1) in zip(curve, curve[1:]):
        if r0 <= recall <= r1:
            return f"{e0}-{e1}"
    return f">{curve[-1][1]} ({curve[-1][0]:.3f})"


def read_size(d):
    fig = bf.read_figures(os.path.join(d, "figures.txt"))
    path = os.path.join(d, "faiss.txt")
    faiss = bf.read_faiss(path) if os.path.exists(path) else {}
    build = None
    if os.path.exists(path):
        for line in open(path):
            m = re.match(r"hnsw build ([0-9.]+) s", line)
            if m:
                build = float(m.group(1))
    note = os.path.join(d, "note.txt")
    return fig, faiss, build, open(note).read().strip() if os.path.exists(note) else ""


def fmt_qps(q):
    return "-" if q is None else f"{q:.0f}" if q >= 100 else f"{q:.1f}"


def main(workdir, png):
    run = bf.read_run(workdir)
    sizes = sorted(glob.glob(os.path.join(workdir, "m*[0-9]")), key=lambda d: int(d.rsplit("m", 1)[1]))
    rows, notes, plot, labels = [], [], {}, []
    for d in sizes:
        if not os.path.exists(os.path.join(d, "figures.txt")):
            continue
        fig, faiss, build, note = read_size(d)
        m = int(fig["records"])
        s = pick_setting(fig)
        recall = fig[f"docsim_recall_{s}_1"]
        labels.append((m, fig[f"docsim_qps_{s}_8"], f"{bf.setting_label(s)}, {recall:.3f}"))
        cells = [f"{m:,}", f"{fig['signatures_mb']:.0f}", f"{fig['createisl_s']:.1f}",
                 f"{fig['isl_mb']:.0f}", f"{fig['createisl_peak_mb'] / 1024:.1f}", f"{int(fig['queries'])}",
                 bf.setting_label(s), f"{recall:.3f}"]
        for t in bf.THREADS:
            cells.append(fmt_qps(fig[f"docsim_qps_{s}_{t}"]))
            plot.setdefault(f"docsim, {t}t", []).append((m, fig[f"docsim_qps_{s}_{t}"], ""))
        for t in bf.THREADS:
            cells.append(fmt_qps(fig[f"exhaustive_qps_{t}"]))
            plot.setdefault(f"exhaustive-docsim, {t}t", []).append((m, fig[f"exhaustive_qps_{t}"], ""))
        if faiss:
            cells += [f"{build:.0f}" if build is not None else "-", hnsw_bracket(faiss, recall)]
            for t in bf.THREADS:
                p = bf.peer_at(faiss, recall, t)
                cells.append("-" if p is None else p[1] + fmt_qps(p[0]))
                if p is not None:
                    plot.setdefault(f"HNSW, {t}t", []).append((m, p[0], p[1]))
            for t in bf.THREADS:
                p = bf.peer_at(faiss, recall, t)
                q = fig[f"docsim_qps_{s}_{t}"]
                cells.append("-" if p is None else f"{bf.RATIO_MARK[p[1]]}{q / p[0]:.2f}x")
        else:
            cells += ["-"] * 6
        rows.append(cells)
        if note:
            notes.append(f"{m:,} records: {note}")
    head = ["records", "sig MB", "isl s", "isl MB", "isl GB pk", "queries", "docsim", "recall",
            "ds q/s 1t", "ds q/s 8t", "exh q/s 1t", "exh q/s 8t", "HNSW bld s", "HNSW ef",
            "HNSW 1t", "HNSW 8t", "ds/HNSW 1t", "ds/HNSW 8t"]
    widths = [max(len(h), *(len(r[i]) for r in rows)) for i, h in enumerate(head)]
    print(f"clustered 1024-bit signatures (records in shuffled order; queries: the first records); "
          f"{run['cpu']}, {bf.cpu_isa()}; kavrin kernel {run['kernel']}; FAISS built {run['faiss_level']}; "
          f"{bf.load_average(os.path.join(workdir, 'load.txt'))}")
    print("| " + " | ".join(h.rjust(w) for h, w in zip(head, widths)) + " |")
    print("|" + "|".join("-" * (w + 1) + ":" for w in widths) + "|")
    for r in rows:
        print("| " + " | ".join(c.rjust(w) for c, w in zip(r, widths)) + " |")
    print(f"docsim: SEARCH-DOC-ORDER {run['order']}, radius r, re-rank R, the fastest (8 threads) of "
          f"{run['settings']} whose recall@10 (tie-aware, against exhaustive-docsim on the queries) "
          f"reaches {RECALL_FLOOR}; exhaustive-docsim: the faster of two runs; HNSW: M 32, "
          "efConstruction 40, built on 8 threads, q/s interpolated on its efSearch curve at docsim's "
          "recall" + bf.BOUNDS_NOTE)
    for n in notes:
        print(n)
    draw(plot, labels, png, run)


def draw(plot, labels, png, run):
    """labels: (records, q/s, text) of docsim's setting and recall, by its
    8-thread points."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print(f"Warning: no matplotlib in {sys.executable}: {png} not drawn", file=sys.stderr)
        return
    fig, ax = plt.subplots(figsize=(9.5, 5))
    colours = {"docsim": "tab:blue", "exhaustive-docsim": "tab:orange", "HNSW": "tab:green"}
    markers = {"": "o", ">": "^", "<": "v"}  # a bound points the way the true value lies
    for label, points in plot.items():
        kind, threads = label.split(", ")
        xs, ys, _ = zip(*points)
        ax.plot(xs, ys, color=colours[kind], linestyle="-" if threads == "8t" else "--",
                label=f"{kind}, {threads[:-1]} thread{'s' if threads != '1t' else ''}")
        for x, y, mark in points:
            ax.plot([x], [y], marker=markers[mark], color=colours[kind],
                    fillstyle="full" if threads == "8t" else "none")
    for m, q, text in labels:
        ax.annotate(text, (m, q), textcoords="offset points", xytext=(4, 6), fontsize=7,
                    color=colours["docsim"])
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("records (1024-bit signatures)")
    ax.set_ylabel("queries per second (k = 10)")
    ax.set_title(f"docsim (recall@10 >= {RECALL_FLOOR}), exhaustive-docsim, HNSW at docsim's recall\n"
                 f"{run['cpu']}, kavrin kernel {run['kernel']}", fontsize=9)
    if any(mark for points in plot.values() for _, _, mark in points):
        ax.text(1.02, 0.02, "HNSW ^: at least\n(docsim's recall below its curve)\nv: at most (above it)",
                transform=ax.transAxes, fontsize=7, va="bottom")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8, loc="upper left", bbox_to_anchor=(1.01, 1))
    fig.tight_layout()
    fig.savefig(png, dpi=110)
    print(f"plot: {png}")


if __name__ == "__main__":
    if sys.argv[1] == "truth":
        write_truth(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    else:
        main(sys.argv[1], sys.argv[2])
