// The "experiment" mode: variants of one configuration run over several
// seeds on one topic set, evaluated, compared with the first variant and
// plotted.
#pragma once

// Runs every variant of EXPERIMENT-PATH at every seed as child processes
// (termstats and index only where no file of the same settings is there to
// re-use, then topic), evaluates the runs against QRELS-PATH and writes
// the tables and plots into EXPERIMENT-OUTPUT; the Markdown table also goes
// to standard output.
void RunExperiment();
