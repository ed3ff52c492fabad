// Plots of an experiment, drawn by matplotlib (Debian's python3-matplotlib)
// from the tables the experiment wrote: a bar chart of one measure with
// error bars and the interpolated precision-recall curve of each variant.
#pragma once

#include <string>

// Writes DIR/plot.py (kept, so that a plot can be redrawn or restyled by
// hand) and runs it with python3 over DIR/results.tsv and
// DIR/precision-recall.tsv, giving DIR/MEASURE.FORMAT and
// DIR/precision-recall.FORMAT (FORMAT png or svg), each put in place only
// when whole. A missing python3 or matplotlib ends the run with what to
// install.
void DrawExperimentPlots(const std::string& dir, const std::string& format,
                         const std::string& measure);
