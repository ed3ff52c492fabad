// The "analyse" mode: what a text becomes on its way into a signature, so
// that a user can see why a query or a document ranks where it does.
#pragma once

// Prints one tab-separated line per run of term characters of ANALYSE-TEXT
// (a query text, weighted as a query's terms are) or of the document named
// ANALYSE-NAME, found by walking the input as index reads it (markup filter,
// MAX-DOCUMENT-BYTES and segments included): its offset, the raw run, its
// lower-cased and stemmed forms, whether it is kept as a term or dropped (a
// stop word, or a run too long to be a term), its count and weight in the
// signature it goes into, its document and collection frequencies in the
// loaded term statistics, and the bytes that broke a word into this run and
// the next one.
void RunAnalyse();
