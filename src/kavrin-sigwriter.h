// The signature file writer: the write ring that puts signatures in the
// file in order, the records pipeline workers collect, and the parts of
// the file an MPI rank hands over; each record's term-file record goes
// along.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "kavrin-termvector.h"

struct Signature;

// Which SignatureCache owns the signature file: exactly one per index run
// creates it, either the indexing thread's, which flushes at every write,
// or the pipeline's writer thread's; every other cache is no owner.
enum CacheOwner { CACHE_NOT_OWNER = 0, CACHE_OWNER = 1, CACHE_OWNER_WRITER = 2 };

// A cache for the signature operations of one thread; an owner opens the
// signature file (SIGNATURE-PATH), its header written. With `shared` (may
// be null), the cache looks term vectors up there after its own and adds
// new ones there while it has room; its own cache, when TERM-CACHE-SIZE is
// unset, is then a quarter of DefaultTermCacheSize().
SignatureCache* NewSignatureCache(CacheOwner owner, TermCacheOption term_cache,
                                  SharedTermVectors* shared = nullptr);
// Frees `cache` (may be null) with the signatures it still holds back,
// unwritten.
void DestroySignatureCache(SignatureCache* cache);
// Takes ownership of `sig`.
// Through a cache, a signature some of whose term vectors are still to be
// drawn may be held back, with the few after it, until the draws are done
// (at the latest at SignatureWriteHeld or SignatureTakeRecords).
void SignatureWrite(SignatureCache* cache, Signature* sig);
// Draws what is pending and writes the signatures `cache` holds back.
void SignatureWriteHeld(SignatureCache* cache);
// Writes what the write ring holds, in order, to the signature file; the
// one thread that flushes (an owner cache's) only.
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
