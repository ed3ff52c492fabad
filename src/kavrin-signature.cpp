#include "kavrin-signature.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "ISAAC-rand.h"
#include "kavrin-config.h"
#include "kavrin-document.h"
#include "kavrin-hugepages.h"
#include "kavrin-output.h"
#include "kavrin-semaphore.h"
#include "kavrin-sigfile.h"
#include "kavrin-stats.h"
#include "superfasthash.h"

namespace {

SignatureConfig cfg;

// Longest term that fits the 255 seed words after the seed word, with its
// terminating zero byte.
constexpr size_t MAX_SEED_TERM = (RANDSIZ - 1) * 4 - 1;

// Scratch of the generator: the entries of the vector being drawn and one
// flag per position telling which positions are already set (all clear
// between calls, so that a call costs only the positions it draws).
thread_local std::vector<uint32_t> scratch_entries;
thread_local std::vector<uint8_t> scratch_taken;

// Truncation toward zero into the signed 32-bit range; not a number is 0.
int32_t clamp_int32(double x) {
    if (std::isnan(x)) return 0;
    if (x >= 2147483647.0) return INT32_MAX;
    if (x <= -2147483648.0) return INT32_MIN;
    return int32_t(x);
}

void generate_term_vector(const char* term, std::vector<uint32_t>& out) {
    out.clear();
    if (cfg.width <= 0 || cfg.density <= 0) return;
    const uint32_t width = uint32_t(cfg.width);
    const uint32_t per_sign = (width / uint32_t(cfg.density)) / 2;
    const uint32_t count = cfg.method == TRADITIONAL ? 2 * per_sign : width / uint32_t(cfg.density);
    if (count == 0) return;

    randctx ctx;
    SeedTermGenerator(&ctx, cfg.seed, term);
    if (scratch_taken.size() < width) scratch_taken.assign(width, 0);
    uint8_t* taken = scratch_taken.data();

    if (cfg.method == TRADITIONAL) {
        // per_sign entries +1, then per_sign entries -1, each at a fresh
        // position. The remainder by width is computed by multiplication
        // (Lemire, Kaser and Kurz, "Faster remainder by direct computation",
        // exact for every 32-bit dividend and divisor): a division per draw
        // would cost more than the draw.
        const uint64_t inverse = ~uint64_t(0) / width + 1;
        for (uint32_t k = 0; k < count; ++k) {
            uint32_t p;
            do p = uint32_t((unsigned __int128)(inverse * isaac_rand(&ctx)) * width >> 64);
            while (taken[p]);
            taken[p] = 1;
            out.push_back(2 * p + (k >= per_sign ? 1u : 0u));
        }
    } else {
        // Steps of 1 to 2D - 1 positions; the quotient's parity gives the
        // sign. +1 entries fill from the front, -1 entries from the back.
        const uint64_t span = 2 * uint64_t(cfg.density) - 1;
        out.resize(count);
        uint32_t front = 0, back = count;
        uint64_t p = 0;
        while (front < back) {
            uint32_t r = isaac_rand(&ctx);
            uint64_t step = r % span, q = r / span;
            p = (p + step + 1) % width;
            if (taken[p]) continue;
            taken[p] = 1;
            if (q & 1)
                out[front++] = uint32_t(2 * p);
            else
                out[--back] = uint32_t(2 * p + 1);
        }
    }
    for (uint32_t e : out) taken[e >> 1] = 0;
}

// The factor of a weighted term: a decimal number after optional white
// space, 0 when none can be read (hexadecimal, infinity and not-a-number
// spellings are not decimal numbers).
double read_factor(const char* text) {
    while (isspace((unsigned char)*text)) ++text;
    const char* p = text;
    if (*p == '+' || *p == '-') ++p;
    if (!(isdigit((unsigned char)p[0]) || (p[0] == '.' && isdigit((unsigned char)p[1]))))
        return 0.0;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) return 0.0;
    return strtod(text, nullptr);
}

void add_hashed(SignatureCache* cache, Signature* sig, const char* term, size_t length,
                uint32_t hash, int32_t tf, int32_t dl, double factor);
std::span<const uint32_t> vector_and_stats(SignatureCache* cache, const char* term, size_t length,
                                           uint32_t hash, int32_t* coll_freq, size_t* plus);

void add_text(SignatureCache* cache, Signature* sig, const char* text, int32_t tf, int32_t dl,
              int weighted) {
    const char* colon = weighted ? strchr(text, ':') : nullptr;
    if (!colon) {
        SignatureAddWeighted(cache, sig, text, tf, dl, 1.0);
        return;
    }
    std::string term(text, colon);
    SignatureAddWeighted(cache, sig, term.c_str(), tf, dl, read_factor(colon + 1));
}

// Packs nbytes of bits (entry > 0) and mask (entry != 0), entry 8k + j at
// bit 7 - j of byte k; entries past `count` read as 0.
void pack_bits(const int32_t* values, size_t count, size_t nbytes, unsigned char* bits,
               unsigned char* mask) {
    for (size_t k = 0; k < nbytes; ++k) {
        unsigned b = 0, m = 0;
        for (size_t j = 0; j < 8; ++j) {
            size_t i = 8 * k + j;
            int32_t v = i < count ? values[i] : 0;
            b = b << 1 | unsigned(v > 0);
            m = m << 1 | unsigned(v != 0);
        }
        if (bits) bits[k] = (unsigned char)b;
        if (mask) mask[k] = (unsigned char)m;
    }
}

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
    if (fwrite(bytes, 1, n, signature_file) != n) write_error = errno ? errno : EIO;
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
    pack_bits(sig->values.data(), sig->values.size(), ring_bit_bytes, r + SigBitsOffset(n),
              nullptr);
}

void write_record(const Signature* sig) {
    encode_record(sig, record.data());
    write_bytes(record.data(), record.size());
    records_written.fetch_add(1, std::memory_order_relaxed);
}

void open_signature_file() {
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
}

}  // namespace

// The term-vector cache: up to `size` slots, filled and evicted first in,
// first out, each one run of words holding everything a hit reads (the
// term's hash, statistics and vector, then the rest of its text), and an
// open-addressing index with linear probing from hash to slot that also
// holds the term's first eight bytes, so that a hit touches one index cell
// and one slot. Nothing is allocated per entry; the slots and the index
// grow as terms arrive, so that a cache larger than the collection's
// vocabulary costs nothing up front.
struct TermCacheIndex {
    uint64_t head;  // the term's first eight bytes, zero past its end
    uint32_t hash;  // its SuperFastHash
    int32_t slot;   // -1: free
};

struct SignatureCache {
    int32_t size = 0;           // slots; 0 without a term-vector cache
    size_t vector_entries = 0;  // entries of every vector under the settings
    size_t stride = 0;          // words a slot
    // `filled` slots, laid out as SLOT_* below, and their index (a power of
    // two, at least twice `filled`).
    std::vector<uint32_t, HugePageAllocator<uint32_t>> slots;
    std::vector<TermCacheIndex, HugePageAllocator<TermCacheIndex>> index;
    int32_t filled = 0;  // slots holding a term
    int32_t next_slot = 0;
    CacheOwner owner = CACHE_NOT_OWNER;
    bool collect = false;                // SignatureWrite appends to `records`
    std::vector<unsigned char> records;  // encoded records not yet taken
};

const SignatureConfig& SignatureSettings() { return cfg; }

void Signature_InitCfg() {
    const char* width = Config("SIGNATURE-WIDTH");
    if (!width) Fatal("SIGNATURE-WIDTH unspecified\n");
    cfg.width = config_atoi(width);
    if (cfg.width <= 0 || cfg.width % 8 != 0)
        Fatal("SIGNATURE-WIDTH must be a positive multiple of 8, not %s\n", width);

    const char* density = Config("SIGNATURE-DENSITY");
    if (!density) Fatal("SIGNATURE-DENSITY unspecified\n");
    cfg.density = config_atoi(density);
    if (cfg.density < 1) Fatal("SIGNATURE-DENSITY must be at least 1, not %s\n", density);

    cfg.seed = ConfigInt("SIGNATURE-SEED", 0);

    const char* name_length = Config("MAX-DOCNAME-LENGTH");
    if (!name_length) Fatal("MAX-DOCNAME-LENGTH unspecified\n");
    cfg.max_docname_length = config_atoi(name_length);
    if (cfg.max_docname_length < 0)
        Fatal("MAX-DOCNAME-LENGTH must be 0 or more, not %s\n", name_length);

    cfg.term_cache_size = ConfigInt("TERM-CACHE-SIZE", 0);

    const char* method = Config("SIGNATURE-METHOD");
    if (!method) Fatal("SIGNATURE-METHOD unspecified\n");
    if (text_iequal(method, "TRADITIONAL"))
        cfg.method = TRADITIONAL;
    else if (text_iequal(method, "SKIP"))
        cfg.method = SKIP;
    snprintf(cfg.method_text, sizeof cfg.method_text, "%s", method);
}

void SeedTermGenerator(randctx* ctx, int32_t seed, const char* term) {
    // Only the words the seed and the term fill are set; randinit_seed
    // takes the rest as zero.
    uint32_t words[RANDSIZ];
    const size_t length = strnlen(term, MAX_SEED_TERM);
    const size_t used = 1 + (length + 1 + 3) / 4;
    words[0] = uint32_t(seed);
    for (size_t k = 1; k < used; ++k) words[k] = 0;
    for (size_t i = 0; i < length; ++i)
        words[1 + i / 4] |= uint32_t((unsigned char)term[i]) << (8 * (i % 4));
    randinit_seed(ctx, words, int(used));
}

namespace {

// The words of a slot: the term's SuperFastHash, its TermFrequencyStats,
// its length, the number of +1 entries, then the vector, then the term's
// bytes after the first eight (every term that term extraction makes fits).
enum : size_t { SLOT_HASH, SLOT_COLL_FREQ, SLOT_LENGTH, SLOT_PLUS, SLOT_VECTOR };
constexpr size_t TERM_SLOT = 128;  // longest cached term, plus one
constexpr size_t TAIL_WORDS = (TERM_SLOT - 8) / 4;

uint64_t head_of(const char* term, size_t length) {
    uint64_t head = 0;
    memcpy(&head, term, std::min<size_t>(length, 8));
    return head;
}

size_t index_home(const SignatureCache* cache, uint32_t hash) {
    return size_t(uint64_t(hash) * 0x9E3779B97F4A7C15ull >> 32) & (cache->index.size() - 1);
}

uint32_t* slot_words(SignatureCache* cache, int32_t slot) {
    return &cache->slots[size_t(slot) * cache->stride];
}
const uint32_t* slot_words(const SignatureCache* cache, int32_t slot) {
    return &cache->slots[size_t(slot) * cache->stride];
}

// The term's bytes after the first eight, as a slot keeps them.
const char* slot_tail(const SignatureCache* cache, const uint32_t* words) {
    return reinterpret_cast<const char*>(words + SLOT_VECTOR + cache->vector_entries);
}

// Whether index cell `at` holds `term`: a term of fewer than eight bytes is
// decided by the cell alone (term bytes are never zero).
bool cell_holds(const SignatureCache* cache, const TermCacheIndex& at, const char* term,
                size_t length, uint32_t hash, uint64_t head) {
    if (at.hash != hash || at.head != head) return false;
    if (length < 8) return true;
    const uint32_t* words = slot_words(cache, at.slot);
    return words[SLOT_LENGTH] == length &&
           memcmp(slot_tail(cache, words), term + 8, length - 8) == 0;
}

// The index position of `term`, or of the free position where it belongs.
size_t index_find(const SignatureCache* cache, const char* term, size_t length, uint32_t hash,
                  uint64_t head) {
    const size_t mask = cache->index.size() - 1;
    for (size_t i = index_home(cache, hash);; i = (i + 1) & mask) {
        const TermCacheIndex& at = cache->index[i];
        if (at.slot < 0 || cell_holds(cache, at, term, length, hash, head)) return i;
    }
}

// Removes the index entry of `slot`, moving later entries of its probe run
// back so that every lookup still finds its entry without tombstones.
void index_erase(SignatureCache* cache, int32_t slot) {
    const size_t mask = cache->index.size() - 1;
    size_t i = index_home(cache, slot_words(cache, slot)[SLOT_HASH]);
    while (cache->index[i].slot != slot) i = (i + 1) & mask;
    for (size_t j = (i + 1) & mask; cache->index[j].slot >= 0; j = (j + 1) & mask) {
        const size_t home = index_home(cache, cache->index[j].hash);
        // Entry j may fill the hole at i unless its home lies cyclically in (i, j].
        if (((j - home) & mask) >= ((j - i) & mask)) {
            cache->index[i] = cache->index[j];
            i = j;
        }
    }
    cache->index[i].slot = -1;
}

void make_term_cache(SignatureCache* cache, int32_t size) {
    cache->size = size;
    cache->vector_entries = TermVectorEntries();
    cache->stride = SLOT_VECTOR + cache->vector_entries + TAIL_WORDS;
    cache->index.assign(16, TermCacheIndex{0, 0, -1});
}

// Appends slot `filled`, doubling the index when it would be more than
// half full.
void add_slot(SignatureCache* cache) {
    const size_t slots = size_t(cache->filled) + 1;
    cache->slots.resize(slots * cache->stride);
    ++cache->filled;
    if (2 * slots <= cache->index.size()) return;
    decltype(cache->index) old(2 * cache->index.size(), TermCacheIndex{0, 0, -1});
    old.swap(cache->index);
    const size_t mask = cache->index.size() - 1;
    for (const TermCacheIndex& entry : old) {
        if (entry.slot < 0) continue;
        size_t i = index_home(cache, entry.hash);
        while (cache->index[i].slot >= 0) i = (i + 1) & mask;
        cache->index[i] = entry;
    }
}

}  // namespace

void TermCachePrefetch(const SignatureCache* cache, uint32_t hash, bool slot) {
    if (!cache || cache->size == 0) return;
    if (!slot) {
        __builtin_prefetch(&cache->index[index_home(cache, hash)]);
        return;
    }
    // The first cell of the hash is usually the term's; a wrong guess costs
    // only the memory traffic.
    const size_t mask = cache->index.size() - 1;
    for (size_t n = 0, i = index_home(cache, hash); n < 4; ++n, i = (i + 1) & mask) {
        const TermCacheIndex& cell = cache->index[i];
        if (cell.slot < 0) return;
        if (cell.hash != hash) continue;
        const uint32_t* words = slot_words(cache, cell.slot);
        // The header and the vector; a long term's tail starts right after.
        for (size_t w = 0; w <= SLOT_VECTOR + cache->vector_entries; w += 16)
            __builtin_prefetch(words + w);
        return;
    }
}

int32_t DefaultTermCacheSize() {
    // The vectors worth keeping are those of terms that come back: the
    // collection's vocabulary in the loaded statistics (every term there
    // occurs in two documents or more), at most 131072 (beyond that the
    // rarer terms gain less than the larger cache costs in memory traffic),
    // 65536 without statistics. All the indexing threads' caches together
    // stay within CACHE_BUDGET, so that more threads do not take more
    // memory; at least 1024 entries each.
    constexpr size_t CACHE_BUDGET = size_t(128) << 20;
    constexpr size_t MOST = 131072, WITHOUT_STATISTICS = 65536;
    const size_t vocabulary =
        TermStatsCount() > 0 ? std::min(TermStatsCount(), MOST) : WITHOUT_STATISTICS;
    const int32_t workers =
        ConfigIs("INDEX-THREADING", "multi") ? ConfigInt("INDEX-THREADS", 1) : 1;
    const size_t entry_bytes =
        4 * (SLOT_VECTOR + TermVectorEntries() + TAIL_WORDS) + 2 * sizeof(TermCacheIndex);
    const size_t affordable = CACHE_BUDGET / (size_t(std::max(workers, 1)) * entry_bytes);
    return int32_t(std::clamp<size_t>(std::min(vocabulary, affordable), 1024, 1 << 24));
}

size_t TermVectorEntries() {
    if (cfg.width <= 0 || cfg.density <= 0) return 0;
    const uint32_t per_density = uint32_t(cfg.width) / uint32_t(cfg.density);
    return cfg.method == TRADITIONAL ? 2 * (per_density / 2) : per_density;
}

std::span<const uint32_t> TermVector(SignatureCache* cache, const char* term) {
    const size_t length = strlen(term);
    return TermVectorHashed(cache, term, length, SuperFastHash(term, int(length)));
}

std::span<const uint32_t> TermVectorHashed(SignatureCache* cache, const char* term, size_t length,
                                           uint32_t hash) {
    int32_t coll_freq;
    size_t plus;
    return vector_and_stats(cache, term, length, hash, &coll_freq, &plus);
}

namespace {

// The term vector of a term, its number of +1 entries and its
// TermFrequencyStats, all kept in the cache: the statistics do not change
// while signatures are made, except from none to loaded, so a cached "none"
// is asked again.
std::span<const uint32_t> vector_and_stats(SignatureCache* cache, const char* term, size_t length,
                                           uint32_t hash, int32_t* coll_freq, size_t* plus) {
    const bool caching = cache && cache->size > 0 && length < TERM_SLOT;
    const uint64_t head = caching ? head_of(term, length) : 0;
    if (caching) {
        const int32_t hit = cache->index[index_find(cache, term, length, hash, head)].slot;
        if (hit >= 0) {
            const uint32_t* words = slot_words(cache, hit);
            *coll_freq = int32_t(words[SLOT_COLL_FREQ]);
            if (*coll_freq == -1) *coll_freq = TermFrequencyStatsHash(hash);
            *plus = words[SLOT_PLUS];
            return {words + SLOT_VECTOR, cache->vector_entries};
        }
    }
    *coll_freq = TermFrequencyStatsHash(hash);
    generate_term_vector(term, scratch_entries);
    *plus = size_t(std::partition_point(scratch_entries.begin(), scratch_entries.end(),
                                        [](uint32_t e) { return (e & 1) == 0; }) -
                   scratch_entries.begin());
    if (!caching || scratch_entries.size() != cache->vector_entries) return scratch_entries;

    // First in, first out: the slot at next_slot takes the new term, and a
    // term already there is evicted.
    const int32_t slot = cache->next_slot;
    if (slot < cache->filled)
        index_erase(cache, slot);
    else
        add_slot(cache);
    uint32_t* words = slot_words(cache, slot);
    words[SLOT_HASH] = hash;
    words[SLOT_COLL_FREQ] = uint32_t(*coll_freq);
    words[SLOT_LENGTH] = uint32_t(length);
    words[SLOT_PLUS] = uint32_t(*plus);
    std::copy(scratch_entries.begin(), scratch_entries.end(), words + SLOT_VECTOR);
    if (length > 8) memcpy(words + SLOT_VECTOR + cache->vector_entries, term + 8, length - 8);
    // The erase or the growth may have moved the free position.
    cache->index[index_find(cache, term, length, hash, head)] = TermCacheIndex{head, hash, slot};
    cache->next_slot = slot + 1 == cache->size ? 0 : slot + 1;
    return {words + SLOT_VECTOR, cache->vector_entries};
}

}  // namespace

bool TermVectorCached(const SignatureCache* cache, const char* term) {
    const size_t length = strlen(term);
    if (!cache || cache->size == 0 || length >= TERM_SLOT) return false;
    const uint32_t hash = SuperFastHash(term, int(length));
    return cache->index[index_find(cache, term, length, hash, head_of(term, length))].slot >= 0;
}

int32_t TermWeight(int32_t tf, int32_t dl, int32_t cf, int32_t total) {
    if (cf == -1) return clamp_int32(1000.0 * tf);
    if (cf == 0) cf = tf;
    const double L = std::log(double(tf) / dl * total / cf);
    if (L > 0) return clamp_int32(1000.0 * (tf - 0.9) * L);
    return clamp_int32(1000.0 * tf);
}

Signature* NewSignature(const char* name) {
    Signature* sig = new Signature;
    if (name) sig->name = name;
    sig->values.assign(size_t(cfg.width > 0 ? cfg.width : 0), 0);
    return sig;
}

void SignatureSetValues(Signature* sig, const Document* doc) {
    sig->unique_terms = doc->unique_terms;
    sig->text_length = doc->text_length;
    sig->total_terms = doc->total_terms;
    sig->quality = DocumentQuality(doc);
    sig->reserved1 = 0;
    sig->reserved2 = 0;
}

void SignatureAddWeighted(SignatureCache* cache, Signature* sig, const char* term, int32_t tf,
                          int32_t dl, double factor) {
    const size_t length = strlen(term);
    add_hashed(cache, sig, term, length, SuperFastHash(term, int(length)), tf, dl, factor);
}

void SignatureAddHashed(SignatureCache* cache, Signature* sig, const char* term, size_t length,
                        uint32_t hash, int32_t tf, int32_t dl, int32_t start, int32_t end,
                        int weighted) {
    if (weighted && memchr(term, ':', length)) {
        SignatureAddOffset(cache, sig, term, tf, dl, start, end, weighted);
        return;
    }
    add_hashed(cache, sig, term, length, hash, tf, dl, 1.0);
    if (start < sig->offset_begin) sig->offset_begin = start;
    if (end > sig->offset_end) sig->offset_end = end;
}

namespace {

// The weighted term vector of a bare term (no weight suffix) added into
// the accumulators; `hash` is the term's SuperFastHash, shared by the
// statistics and the term-vector cache.
void add_hashed(SignatureCache* cache, Signature* sig, const char* term, size_t length,
                uint32_t hash, int32_t tf, int32_t dl, double factor) {
    int32_t coll_freq;
    size_t plus;
    const std::span<const uint32_t> vector =
        vector_and_stats(cache, term, length, hash, &coll_freq, &plus);
    const int32_t w = TermWeight(tf, dl, coll_freq, total_terms);
    const int32_t m = clamp_int32(w * factor);

    // Only the non-zero entries are touched, the +1 group and then the -1
    // group; sums wrap in unsigned 32-bit arithmetic, the same bits as two's
    // complement.
    const uint32_t add = uint32_t(m);
    uint32_t* values = reinterpret_cast<uint32_t*>(sig->values.data());
    const size_t width = sig->values.size();
    const auto minus = vector.begin() + ptrdiff_t(plus);
    for (auto e = vector.begin(); e != minus; ++e)
        if ((*e >> 1) < width) values[*e >> 1] += add;
    for (auto e = minus; e != vector.end(); ++e)
        if ((*e >> 1) < width) values[*e >> 1] -= add;
}

}  // namespace

void SignatureAdd(SignatureCache* cache, Signature* sig, const char* text, int32_t tf, int32_t dl,
                  int weighted) {
    add_text(cache, sig, text, tf, dl, weighted);
}

void SignatureAddOffset(SignatureCache* cache, Signature* sig, const char* text, int32_t tf,
                        int32_t dl, int32_t start, int32_t end, int weighted) {
    add_text(cache, sig, text, tf, dl, weighted);
    if (start < sig->offset_begin) sig->offset_begin = start;
    if (end > sig->offset_end) sig->offset_end = end;
}

void FlattenSignature(const Signature* sig, unsigned char* bits, unsigned char* mask) {
    const size_t count = sig->values.size();
    pack_bits(sig->values.data(), count, (count + 7) / 8, bits, mask);
}

void SignatureFillDoubles(Signature* sig, const double* reals) {
    for (size_t i = 0; i < sig->values.size(); ++i) sig->values[i] = reals[i] > 0 ? 1 : -1;
}

void SignaturePrint(const Signature* sig) {
    const size_t shown = std::min<size_t>(sig->values.size(), 128);
    for (size_t i = 0; i < shown; ++i) printf("%d ", sig->values[i]);
    printf("\n");
}

void SignatureDestroy(Signature* sig) { delete sig; }

SignatureCache* NewSignatureCache(CacheOwner owner, TermCacheOption term_cache) {
    SignatureCache* cache = new SignatureCache;
    cache->owner = owner;
    if (term_cache == WITH_TERM_CACHE) {
        const int32_t size =
            Config("TERM-CACHE-SIZE") ? cfg.term_cache_size : DefaultTermCacheSize();
        if (size > 0) make_term_cache(cache, size);
    }
    if (owner != CACHE_NOT_OWNER) open_signature_file();
    return cache;
}

void DestroySignatureCache(SignatureCache* cache) { delete cache; }

void SignatureWrite(SignatureCache* cache, Signature* sig) {
    if (cache && cache->collect) {
        const size_t at = cache->records.size();
        cache->records.resize(at + record.size());
        encode_record(sig, cache->records.data() + at);
        SignatureDestroy(sig);
        return;
    }
    tsem_wait(&sem_cachefree);
    const uint32_t slot = ring_claimed.fetch_add(1) % RING_SLOTS;
    ring_slots[slot] = sig;
    tsem_post(&sem_cacheused[slot]);
    if (cache && cache->owner != CACHE_NOT_OWNER) {
        SignatureFlush();
        if (const int err = write_error.load()) OutputFailed(signature_output, err);
    }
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

void SignatureTakeRecords(SignatureCache* cache, std::vector<unsigned char>& out) {
    out.clear();
    out.swap(cache->records);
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
    if (fflush(output->file) != 0) OutputFailed(output, errno);
    if (output->temp.empty())
        Fatal(
            "Error: SIGNATURE-PATH %s is not a regular file; a run across MPI ranks joins the "
            "ranks' parts into a file: name one\n",
            output->path.c_str());
    FILE* part = fopen(output->temp.c_str(), "rb");
    if (!part || fseeko(part, SIGFILE_HEADER_BYTES, SEEK_SET) != 0)
        Fatal("Error: cannot read back %s, this rank's part of signature file %s: %s\n",
              output->temp.c_str(), output->path.c_str(), strerror(errno));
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
    cfg = SignatureConfig();
}

int32_t SignatureRingPending() {
    const uint32_t claimed = ring_claimed.load();
    const int32_t pending = int32_t(claimed - ring_written.load());
    return pending > 0 ? pending : 0;
}
