/*
 * Writes a Python script held here as a string into the experiment's directory, then runs it as a
 * child process that draws the plots. The script reads its data back from tables in that
 * directory, so those must be complete before the call. Beyond files, the two sides share only the
 * command-line arguments and the exit status. Status 3 means that matplotlib could not be
 * imported: it makes the caller try a second interpreter and, if that one lacks it too, selects
 * the error message.
 */
#include "kavrin-plot.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kavrin-config.h"

// POSIX leaves this declaration to the program. Handing it to posix_spawnp gives the child this
// process's environment.
extern char** environ;

namespace {

// Exit status 3: matplotlib is missing.
const char kPlotScript[] =
    R"PY(# Draws the plots of a kavrin experiment from its tables; kavrin writes
# this file beside them and runs it: python3 plot.py DIR FORMAT MEASURE
import csv
import os
import sys

out, fmt, measure = sys.argv[1], sys.argv[2], sys.argv[3]
try:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
except ImportError:
    sys.exit(3)


def table(name):
    with open(os.path.join(out, name), newline="") as f:
        return list(csv.DictReader(f, delimiter="\t"))


def save(fig, name):
    # Put in place whole, as kavrin does with every file it writes.
    path = os.path.join(out, name + "." + fmt)
    temp = os.path.join(out, "." + name + ".tmp." + fmt)
    fig.savefig(temp, format=fmt, dpi=120, bbox_inches="tight")
    plt.close(fig)
    os.replace(temp, path)


rows = [r for r in table("results.tsv") if r["measure"] == measure]
names = [r["variant"] for r in rows]
means = [float(r["mean"]) for r in rows]
spread = [float(r["sd"]) for r in rows]
seeds = max(int(r["seeds"]) for r in rows)
fig, ax = plt.subplots(figsize=(max(4.5, 1.1 * len(rows) + 2), 4))
colours = ["#9e9e9e"] + ["#3b75af"] * (len(rows) - 1)
bars = ax.bar(names, means, yerr=spread, capsize=5, color=colours, edgecolor="black",
              linewidth=0.6)
for bar, r in zip(bars, rows):
    label = "%.3f" % float(r["mean"])
    if r["p_holm"] not in ("", "-") and float(r["p_holm"]) < 0.05:
        label += " *"
    ax.annotate(label, (bar.get_x() + bar.get_width() / 2, bar.get_height() + float(r["sd"])),
                xytext=(0, 3), textcoords="offset points", ha="center", va="bottom", fontsize=8)
top = max(m + s for m, s in zip(means, spread)) if rows else 1
ax.set_ylim(0, max(top * 1.15, 1e-3))
ax.set_ylabel(measure)
ax.set_title("%s, mean of %d seed%s (bars: one standard deviation)"
             % (measure, seeds, "" if seeds == 1 else "s"), fontsize=10)
ax.text(1.0, -0.18, "* differs from %s (Holm-corrected p < 0.05)" % names[0],
        transform=ax.transAxes, ha="right", fontsize=7)
if len(rows) > 4:
    plt.setp(ax.get_xticklabels(), rotation=20, ha="right")
ax.grid(axis="y", alpha=0.3)
ax.set_axisbelow(True)
save(fig, measure)

curves = {}
for r in table("precision-recall.tsv"):
    curves.setdefault(r["variant"], []).append((float(r["recall"]), float(r["precision"])))
fig, ax = plt.subplots(figsize=(5.5, 4.5))
for name, points in curves.items():
    points.sort()
    ax.plot([p[0] for p in points], [p[1] for p in points], marker="o", markersize=3,
            label=name)
ax.set_xlim(0, 1)
ax.set_ylim(0, 1.02)
ax.set_xlabel("recall")
ax.set_ylabel("interpolated precision")
ax.set_title("Interpolated precision at 11 recall levels (mean over topics and seeds)",
             fontsize=9)
ax.grid(alpha=0.3)
ax.legend(fontsize=8)
save(fig, "precision-recall")
)PY";

// Writes to a temporary name in the same directory and renames it over `path`, so that a failed
// write leaves an earlier script as it was.
void write_text(const std::string& path, const char* text) {
    const std::string temp = path + ".tmp";
    FILE* file = fopen(temp.c_str(), "w");
    const size_t length = strlen(text);
    const bool written = file && fwrite(text, 1, length, file) == length;
    // The order matters: an opened file is closed even after a short write, buffered data may fail
    // only in fclose, and the rename is reached only when everything before it succeeded.
    if (!file || fclose(file) != 0 || !written || rename(temp.c_str(), path.c_str()) != 0) {
        // Saved first, since remove may overwrite errno.
        const int error = errno;
        remove(temp.c_str());
        Fatal("Error: unable to write the plot script %s: %s; check EXPERIMENT-OUTPUT\n",
              path.c_str(), strerror(error));
    }
}

}  // namespace

// Debian's python3-matplotlib belongs to /usr/bin/python3, which another
// python3 first on the PATH (a virtual environment, pyenv) may lack; it is
// tried when that one has no matplotlib.
void DrawExperimentPlots(const std::string& dir, const std::string& format,
                         const std::string& measure) {
    const std::string script = dir + "/plot.py";
    write_text(script, kPlotScript);
    int status = 0;
    bool started = false;
    // The first name is searched for on the PATH; the second holds a slash, so it is used as it
    // stands.
    for (const char* python : {"python3", "/usr/bin/python3"}) {
        std::vector<std::string> words = {python, script, dir, format, measure};
        std::vector<char*> argv;
        // By reference, because argv points into the strings of `words`, which must outlive the
        // spawn; a copy would leave dangling pointers.
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        // posix_spawnp returns its error number instead of setting errno; an interpreter that
        // cannot be started is passed over.
        if (posix_spawnp(&pid, python, nullptr, nullptr, argv.data(), environ) != 0) continue;
        started = true;
        // A signal can interrupt the wait; without the retry `status` would not yet be this
        // child's.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // Only status 3 moves on to the next interpreter. Success (0), another failure such as 1,
        // or death by a signal ends the loop with that status.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 3) break;
    }
    // If the first python3 exits with 3 and the second cannot be started, `started` stays true and
    // `status` still holds 3, so the matplotlib message below is given.
    if (!started)
        Fatal(
            "Error: the plots need python3, which was not found; install python3-matplotlib or "
            "set EXPERIMENT-PLOTS none (the tables in %s are written)\n",
            dir.c_str());
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3)
        Fatal(
            "Error: the plots need matplotlib for python3: install python3-matplotlib or set "
            "EXPERIMENT-PLOTS none (the tables in %s are written)\n",
            dir.c_str());
    // WEXITSTATUS has a meaning only after a normal exit, so a child killed by a signal is caught
    // by the first test.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        Fatal(
            "Error: drawing the plots failed (python3 %s, its message above); the tables in %s "
            "are written\n",
            script.c_str(), dir.c_str());
}
