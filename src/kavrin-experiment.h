// The "experiment" mode: variants of one configuration run over several
// seeds on one topic set, evaluated, compared with the first variant and
// plotted.
#pragma once

void RunExperiment();
