// Signatures: term vectors, weighted accumulation, flattening, the signature
// settings and the signature file with its write ring.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

struct Document;
struct randctx;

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
const SignatureConfig& SignatureSettings();

struct Signature {
    std::string name;
    int32_t unique_terms = 0;
    int32_t text_length = 0;
    int32_t total_terms = 0;
    int32_t quality = 0;
    int32_t offset_begin = 2147483647;
    int32_t offset_end = -1;
    int32_t reserved1 = 0;
    int32_t reserved2 = 0;
    std::vector<int32_t> values;  // W accumulators
    // The record's bytes in the term file (FORWARD-PATH), encoded by term
    // extraction; empty when no term file is written.
    std::vector<unsigned char> terms;
};

// Per-thread object passed to the signature operations (defined in the
// signature module); carries the term-vector cache and, for one cache per
// index run, ownership of the signature file.
struct SignatureCache;

void Signature_InitCfg();

Signature* NewSignature(const char* name);
void SignatureSetValues(Signature* sig, const Document* doc);
void SignatureAddWeighted(SignatureCache* cache, Signature* sig, const char* term, int32_t tf,
                          int32_t dl, double factor);
// A query has no length of its own: its terms are added with dl
// QUERY_LENGTH (and tf 1).
constexpr int32_t QUERY_LENGTH = 0;
void SignatureAdd(SignatureCache* cache, Signature* sig, const char* text, int32_t tf, int32_t dl,
                  int weighted);
void SignatureAddOffset(SignatureCache* cache, Signature* sig, const char* text, int32_t tf,
                        int32_t dl, int32_t start, int32_t end, int weighted);
// SignatureAddOffset for a term of `length` bytes whose SuperFastHash the
// caller already has. `vector_slot` (may be null) is where the term-vector
// cache of `cache` (or its shared store, as -2 - slot) last held the term,
// -1 when not known: checked before the cache's index is searched, and
// updated.
void SignatureAddHashed(SignatureCache* cache, Signature* sig, const char* term, size_t length,
                        uint32_t hash, int32_t* vector_slot, int32_t tf, int32_t dl, int32_t start,
                        int32_t end, int weighted);
// Packed bits (accumulator > 0) and mask (accumulator != 0), ceil(W/8) bytes
// each; either output may be null.
void FlattenSignature(const Signature* sig, unsigned char* bits, unsigned char* mask);
void SignatureFillDoubles(Signature* sig, const double* reals);
void SignaturePrint(const Signature* sig);
void SignatureDestroy(Signature* sig);

// Which SignatureCache owns the signature file: exactly one per index run
// creates it, either the indexing thread's, which flushes at every write,
// or the pipeline's writer thread's; every other cache is no owner.
enum CacheOwner { CACHE_NOT_OWNER = 0, CACHE_OWNER = 1, CACHE_OWNER_WRITER = 2 };
// Whether a cache carries a term-vector cache ("TERM-CACHE-SIZE" entries).
enum TermCacheOption { NO_TERM_CACHE = 0, WITH_TERM_CACHE = 1 };

// Term vectors shared by the pipeline's workers (defined in the signature
// module), so that a term's vector is drawn once in a run rather than once
// by every worker that meets it: a store that terms are only added to, of
// "TERM-CACHE-SIZE" entries, or when that is unset of SharedTermVectorsSize().
// Once it is full, each worker keeps further terms in its own cache.
struct SharedTermVectors;
// Null when the settings cache no term vectors.
SharedTermVectors* NewSharedTermVectors();
void DestroySharedTermVectors(SharedTermVectors* shared);
// Entries of the shared store when TERM-CACHE-SIZE is not set: the
// vocabulary of the loaded term statistics (four times 65536 without
// statistics, what four threads' own caches would hold), within 128 MiB; at
// least 1024.
int32_t SharedTermVectorsSize();

// With `shared` (may be null), the cache looks term vectors up there after
// its own and adds new ones there while it has room; its own cache, when
// TERM-CACHE-SIZE is unset, is then a quarter of DefaultTermCacheSize().
SignatureCache* NewSignatureCache(CacheOwner owner, TermCacheOption term_cache,
                                  SharedTermVectors* shared = nullptr);
void DestroySignatureCache(SignatureCache* cache);
// Takes ownership of `sig`.
// Through a cache, a signature some of whose term vectors are still to be
// drawn may be held back, with the few after it, until the draws are done
// (at the latest at SignatureWriteHeld or SignatureTakeRecords).
void SignatureWrite(SignatureCache* cache, Signature* sig);
// Draws what is pending and writes the signatures `cache` holds back.
void SignatureWriteHeld(SignatureCache* cache);
void SignatureFlush();
// Makes `cache` collect: SignatureWrite through it encodes each record into
// the cache's own buffer (in call order) instead of the write ring, so that
// a pipeline worker can hand over a whole document's records at once. The
// signature file must be open, its layout fixed.
void SignatureCollect(SignatureCache* cache);
// Moves the collected records into `out` and their term-file records into
// `terms_out` (their old contents are dropped and their storage is given to
// the cache for reuse).
void SignatureTakeRecords(SignatureCache* cache, std::vector<unsigned char>& out,
                          std::vector<unsigned char>& terms_out);
// Appends encoded records to the signature file; the flusher's thread only.
void SignatureAppendRecords(const std::vector<unsigned char>& records);
// Flushes and closes the signature file after the last SignatureFlush;
// a write error at any point ends the run with a message naming the file.
void SignatureClose();
// Ends the signature file of one part of a collection (one rank's run of
// the input files) without putting it in place: flushes it, passes its
// records, without the header, in order and in pieces to `take`, and
// removes it. Nothing happens when no document opened the file.
void SignatureHandOverPart(
    const std::function<void(const unsigned char* data, size_t bytes)>& take);
// True once a write to the signature file has failed. Later records are
// dropped; SignatureClose, or the next SignatureWrite through an owner
// cache, then ends the run with the error.
bool SignatureWriteFailed();
// Records handed to the signature file since the process started.
uint64_t SignaturesWritten();
// Signatures handed to the write ring and not yet written (at most 4096).
int32_t SignatureRingPending();
// Drops what a run left unwritten in the write ring, abandons a signature
// file left unfinished (the previous one stays) and forgets the settings.
void Signature_Reset();

// Term vectors are held sparse: one entry per non-zero component, encoding
// 2 x position for +1 and 2 x position + 1 for -1; every +1 entry comes
// before every -1 entry.
inline int32_t TermEntryPosition(uint32_t entry) { return int32_t(entry >> 1); }
inline int32_t TermEntrySign(uint32_t entry) { return (entry & 1) ? -1 : 1; }

// The term vector of `term` under the current settings, through the
// term-vector cache of `cache` when it has one (`cache` may be null). The
// entries stay valid until the next call on this thread.
std::span<const uint32_t> TermVector(SignatureCache* cache, const char* term);
// Seeds `ctx` for `term` (seed word, then the term's bytes and a zero byte
// as little-endian words) and runs randinit with flag 1.
void SeedTermGenerator(randctx* ctx, int32_t seed, const char* term);
// The same for a term of `length` bytes whose SuperFastHash the caller
// already has (the cache is keyed by it).
std::span<const uint32_t> TermVectorHashed(SignatureCache* cache, const char* term, size_t length,
                                           uint32_t hash);
// Entries of each indexing thread's term-vector cache when TERM-CACHE-SIZE
// is not set: the vocabulary of the loaded term statistics (65536 without
// statistics), within 128 MiB for all the indexing threads' caches together
// and, beyond four threads, within what four take; at least 1024.
int32_t DefaultTermCacheSize();
// Entries of every term vector under the current settings.
size_t TermVectorEntries();
// Starts loading what a lookup of the term with SuperFastHash `hash` in the
// term-vector cache of `cache` reads: the index cell, or with `slot` (once
// the cell is loaded) the term's slot; with a known `vector_slot` (as for
// SignatureAddHashed, -1: not known) that slot only. A lookup a few terms
// later then finds them in the processor's cache; results do not depend on
// it.
void TermCachePrefetch(const SignatureCache* cache, uint32_t hash, int32_t vector_slot, bool slot);
// True when the term-vector cache of `cache` currently holds `term`.
bool TermVectorCached(const SignatureCache* cache, const char* term);

// The integer weight of a term seen tf times in a document of dl terms;
// cf is TermFrequencyStats of the term (-1: no statistics, 0: unknown) and
// total the collection's term count. Clamped to the 32-bit range.
int32_t TermWeight(int32_t tf, int32_t dl, int32_t cf, int32_t total);
// The weight under SIGNATURE-WEIGHTING tfidf of a term seen tf times in a
// document, or in a query (`query`); df is the term's doc_freq (-1: no
// statistics, 0: unknown) among `documents`. idf = ln(1 + (documents - df +
// 0.5) / (df + 0.5)): a document's term weighs 1000 x tf x sqrt(idf), a
// query's 1000 x tf x idf, and without statistics both 1000 x tf.
int32_t TfIdfWeight(int32_t tf, int32_t df, int64_t documents, bool query);
