// The "topicsigs" mode: the query signatures of a topic file as a
// signature file, so that other tools (the Python reader, numpy, FAISS)
// can search the documents with the queries the topic mode ranks by.
#pragma once

// Writes TOPIC-SIGNATURES-PATH, a signature file with the header settings
// of SIGNATURE-PATH and one record per topic of TOPIC-PATH (read as the
// topic mode reads it), named by the topic's identifier, holding the
// topic's query signature; and beside it TOPIC-SIGNATURES-PATH.mask, of the
// same records with the signature's mask as bits (the positions some query
// term set), which the ranking's distance counts alone. Both are put in
// place together once whole.
void RunTopicSignatures();
