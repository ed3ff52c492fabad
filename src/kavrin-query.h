// The "query" mode: one text ranked against the signature file, and timed.
#pragma once

// Ranks SIGNATURE-PATH for QUERY-TEXT ten times (QUERY-TOP-K entries) and
// prints the first QUERY-TOP-K-OUTPUT entries of each list, then the ten
// search times on standard error: a resident file is read by the first
// search only, so the others time the ranking alone.
void RunQuery();
