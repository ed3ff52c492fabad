#include "kavrin-sigwriter.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kavrin-config.h"
#include "kavrin-forward.h"
#include "kavrin-output.h"
#include "kavrin-semaphore.h"
#include "kavrin-sigfile.h"
#include "kavrin-signature.h"
#include "kavrin-sigsettings.h"

namespace {

// Signatures a cache holds back at most while their draws wait for more
// misses to share the lanes with (their accumulators are W words each).
constexpr size_t HELD_SIGNATURES = 8;

// The write ring. The counters are unsigned so that slot = counter mod 4096
// stays valid when they wrap.
constexpr uint32_t RING_SLOTS = 4096;

Signature* ring_slots[RING_SLOTS];
std::atomic<uint32_t> ring_claimed{0};
std::atomic<uint32_t> ring_written{0};
std::atomic<uint64_t> records_written{0};  // by the one writer at a time
tsem sem_cachefree{{int32_t(RING_SLOTS)}};
tsem sem_cacheused[RING_SLOTS];

// The open signature file and the record layout fixed by its header.
OutputFile* signature_output = nullptr;
FILE* signature_file = nullptr;
size_t ring_name_length = 0;
size_t ring_bit_bytes = 0;
std::vector<unsigned char> record;

// The first write error of the signature file (an errno value), 0 while
// every write succeeded. The flusher may be the pipeline's writer thread,
// which must not end the process under the other threads' feet: after an
// error it drops records (so that producers never wait for ring space that
// no one frees), and the thread that runs the index reports the error.
std::atomic<int> write_error{0};

void write_bytes(const unsigned char* bytes, size_t n) {
    if (write_error.load(std::memory_order_relaxed) != 0) return;
    if (fwrite(bytes, 1, n, signature_file) != n) {
        write_error = errno ? errno : EIO;
    } else if (const int err = OutputWrote(signature_output, n)) {
        write_error = err;
    }
}

// Lays out the record of `sig` in `r` (record size bytes).
void encode_record(const Signature* sig, unsigned char* r) {
    const size_t n = ring_name_length;
    memset(r, 0, n + 1);
    memcpy(r, sig->name.data(), std::min(n, sig->name.size()));
    SigPutField(r, n, SIG_UNIQUE_TERMS, sig->unique_terms);
    SigPutField(r, n, SIG_TEXT_LENGTH, sig->text_length);
    SigPutField(r, n, SIG_TOTAL_TERMS, sig->total_terms);
    SigPutField(r, n, SIG_QUALITY, sig->quality);
    SigPutField(r, n, SIG_OFFSET_BEGIN, sig->offset_begin);
    SigPutField(r, n, SIG_OFFSET_END, sig->offset_end);
    SigPutField(r, n, SIG_RESERVED1, sig->reserved1);
    SigPutField(r, n, SIG_RESERVED2, sig->reserved2);
    FlattenSignatureBits(sig, ring_bit_bytes, r + SigBitsOffset(n));
}

void write_record(const Signature* sig) {
    encode_record(sig, record.data());
    write_bytes(record.data(), record.size());
    ForwardAppend(sig->terms.data(), sig->terms.size());
    records_written.fetch_add(1, std::memory_order_relaxed);
}

void open_signature_file() {
    const SignatureConfig& cfg = SignatureSettings();
    SignatureClose();
    const char* path = Config("SIGNATURE-PATH");
    if (!path) Fatal("SIGNATURE-PATH unspecified\n");
    signature_output = OutputOpen("SIGNATURE-PATH", path, "signature file");
    signature_file = signature_output->file;

    ring_name_length = size_t(cfg.max_docname_length);
    ring_bit_bytes = size_t(cfg.width) / 8;
    record.assign(SigRecordSize(ring_name_length, size_t(cfg.width)), 0);
    ring_claimed = 0;
    ring_written = 0;
    write_error = 0;
    tsem_init(&sem_cachefree, 0, int32_t(RING_SLOTS));
    for (tsem& used : sem_cacheused) tsem_init(&used, 0, 0);

    unsigned char header[SIGFILE_HEADER_BYTES];
    EncodeSignatureHeader(header, cfg.max_docname_length, cfg.width, cfg.density, cfg.seed,
                          cfg.method_text);
    write_bytes(header, sizeof header);
    ForwardOpen();
}

void write_complete(SignatureCache* cache, Signature* sig) {
    if (cache && cache->collect) {
        const size_t at = cache->records.size();
        cache->records.resize(at + record.size());
        encode_record(sig, cache->records.data() + at);
        cache->terms.insert(cache->terms.end(), sig->terms.begin(), sig->terms.end());
        SignatureDestroy(sig);
        return;
    }
    tsem_wait(&sem_cachefree);
    const uint32_t slot = ring_claimed.fetch_add(1) % RING_SLOTS;
    ring_slots[slot] = sig;
    tsem_post(&sem_cacheused[slot]);
    if (cache && cache->owner) {
        SignatureFlush();
        if (const int err = write_error.load()) OutputFailed(signature_output, err);
    }
}

// What a cache held back for its draws goes out once they are done.
void write_held(SignatureCache* cache) {
    for (Signature* sig : cache->held) write_complete(cache, sig);
    cache->held.clear();
}

}  // namespace

SignatureCache* NewSignatureCache(CacheOwner owner, TermCacheOption term_cache,
                                  SharedTermVectors* shared) {
    SignatureCache* cache = new SignatureCache;
    cache->owner = owner != CACHE_NOT_OWNER;
    InitTermVectorCache(cache, term_cache, shared);
    cache->after_draws = write_held;
    if (owner != CACHE_NOT_OWNER) open_signature_file();
    return cache;
}

void DestroySignatureCache(SignatureCache* cache) {
    if (!cache) return;
    for (Signature* sig : cache->held) SignatureDestroy(sig);
    delete cache;
}

void SignatureWrite(SignatureCache* cache, Signature* sig) {
    if (cache && cache->pending_count > 0 && cache->held.size() < HELD_SIGNATURES) {
        cache->held.push_back(sig);
        return;
    }
    if (cache) CompleteTermDraws(cache);
    write_complete(cache, sig);
}

void SignatureWriteHeld(SignatureCache* cache) {
    if (cache) CompleteTermDraws(cache);
}

void SignatureFlush() {
    for (;;) {
        const uint32_t slot = ring_written.load() % RING_SLOTS;
        if (tsem_trywait(&sem_cacheused[slot]) != 0) return;
        if (!signature_file)
            Fatal("Error: a signature was written before the signature file was opened\n");
        Signature* sig = ring_slots[slot];
        ring_slots[slot] = nullptr;
        write_record(sig);
        SignatureDestroy(sig);
        ring_written.fetch_add(1);
        tsem_post(&sem_cachefree);
    }
}

void SignatureCollect(SignatureCache* cache) { cache->collect = true; }

void SignatureTakeRecords(SignatureCache* cache, std::vector<unsigned char>& out,
                          std::vector<unsigned char>& terms_out) {
    CompleteTermDraws(cache);
    out.clear();
    out.swap(cache->records);
    terms_out.clear();
    terms_out.swap(cache->terms);
}

void SignatureAppendRecords(const std::vector<unsigned char>& records) {
    if (records.empty()) return;
    if (!signature_file)
        Fatal("Error: a signature was written before the signature file was opened\n");
    write_bytes(records.data(), records.size());
    records_written.fetch_add(records.size() / record.size(), std::memory_order_relaxed);
}

void SignatureClose() {
    if (!signature_output) return;
    OutputFile* output = signature_output;
    signature_output = nullptr;
    signature_file = nullptr;
    if (const int err = write_error.load()) OutputFailed(output, err);
    OutputCommit(output);
}

void SignatureHandOverPart(
    const std::function<void(const unsigned char* data, size_t bytes)>& take) {
    if (!signature_output) return;
    OutputFile* output = signature_output;
    signature_output = nullptr;
    signature_file = nullptr;
    if (const int err = write_error.load()) OutputFailed(output, err);
    FILE* part = OutputReadBack(output, off_t(SIGFILE_HEADER_BYTES));
    // Pieces of whole records, about 64 MiB.
    std::vector<unsigned char> piece(std::max<size_t>(1, (size_t(64) << 20) / record.size()) *
                                     record.size());
    while (const size_t n = fread(piece.data(), 1, piece.size(), part)) take(piece.data(), n);
    if (ferror(part))
        Fatal("Error: reading back %s, this rank's part of signature file %s, failed\n",
              output->temp.c_str(), output->path.c_str());
    fclose(part);
    OutputAbort(output);
}

bool SignatureWriteFailed() { return write_error.load() != 0; }

uint64_t SignaturesWritten() { return records_written.load(); }

void Signature_Reset() {
    for (;;) {
        const uint32_t slot = ring_written.load() % RING_SLOTS;
        if (tsem_trywait(&sem_cacheused[slot]) != 0) break;
        SignatureDestroy(ring_slots[slot]);
        ring_slots[slot] = nullptr;
        ring_written.fetch_add(1);
        tsem_post(&sem_cachefree);
    }
    // The file of a run that did not finish is not put in place.
    if (signature_output) OutputAbort(signature_output);
    signature_output = nullptr;
    signature_file = nullptr;
    write_error = 0;
    records_written = 0;
    Forward_Reset();
    SignatureSettings_Reset();
}

int32_t SignatureRingPending() {
    const uint32_t claimed = ring_claimed.load();
    const int32_t pending = int32_t(claimed - ring_written.load());
    return pending > 0 ? pending : 0;
}
