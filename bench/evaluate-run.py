#!/usr/bin/env python3
"""Mean average precision and precision at 5 and 10 of a TREC run file, as
trec_eval computes them (documents ordered by score, ties by name
descending; averaged, as trec_eval does by default, over the topics that
are both in the run and judged with at least one relevant document).

    python3 bench/evaluate-run.py QRELS RUN
    kavrin-evaluate-run QRELS RUN    (installed)
"""

import sys
from collections import defaultdict


def read_qrels(path):
    relevant = defaultdict(set)
    with open(path) as f:
        for line in f:
            topic, _, doc, grade = line.split()
            if int(grade) > 0:
                relevant[topic].add(doc)
    return relevant


def read_run(path):
    ranked = defaultdict(list)
    with open(path) as f:
        for line in f:
            topic, _, doc, _, score = line.split()[:5]
            ranked[topic].append((float(score), doc))
    return {t: [d for _, d in sorted(r, reverse=True)] for t, r in ranked.items()}


def evaluate(relevant, ranked):
    ap, p5, p10 = [], [], []
    for topic, rel in relevant.items():
        if not rel or topic not in ranked:
            continue
        docs = ranked[topic]
        hits, precision_sum = 0, 0.0
        for i, doc in enumerate(docs):
            if doc in rel:
                hits += 1
                precision_sum += hits / (i + 1)
        ap.append(precision_sum / len(rel))
        p5.append(sum(d in rel for d in docs[:5]) / 5)
        p10.append(sum(d in rel for d in docs[:10]) / 10)
    n = len(ap)
    return sum(ap) / n, sum(p5) / n, sum(p10) / n, n


if __name__ == "__main__":
    m, p5, p10, n = evaluate(read_qrels(sys.argv[1]), read_run(sys.argv[2]))
    print("map %.4f P_5 %.4f P_10 %.4f topics %d" % (m, p5, p10, n))
