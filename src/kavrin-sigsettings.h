// The signature settings of a run: width, density, seed, method and
// weighting of the signatures, the name length of their records and the
// size of the term-vector caches, read once by Signature_InitCfg.
#pragma once

#include <cstdint>

// SIGNATURE-METHOD: how a term vector's positions are drawn (TRADITIONAL:
// W / D / 2 positions of each sign anywhere; SKIP: steps of 1 to 2D - 1).
enum SignatureMethod { TRADITIONAL = 0, SKIP = 1 };
// SIGNATURE-WEIGHTING: how a term's counts become its weight (TermWeight,
// TfIdfWeight).
enum SignatureWeighting { WEIGHT_LOG = 0, WEIGHT_TFIDF = 1 };

// Settings read by Signature_InitCfg.
struct SignatureConfig {
    int32_t width = 0;    // W, bits per signature
    int32_t density = 0;  // D, inverse density of term vectors
    int32_t seed = 0;
    int32_t max_docname_length = 0;  // N
    int32_t term_cache_size = 0;     // entries per term-vector cache
    SignatureMethod method = TRADITIONAL;
    SignatureWeighting weighting = WEIGHT_LOG;
    char method_text[1024] = {0};  // "SIGNATURE-METHOD" as configured
};
// The settings Signature_InitCfg last read (all zero before it ran).
const SignatureConfig& SignatureSettings();

// Reads SIGNATURE-WIDTH, -DENSITY, -SEED, -METHOD and -WEIGHTING,
// MAX-DOCNAME-LENGTH and TERM-CACHE-SIZE; a missing or invalid required
// key ends the run.
void Signature_InitCfg();
// Forgets the settings (part of Signature_Reset).
void SignatureSettings_Reset();
