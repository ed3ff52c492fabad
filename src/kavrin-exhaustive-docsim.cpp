#include "kavrin-exhaustive-docsim.h"

#include <algorithm>
#include <cstdlib>

#include "kavrin-config.h"
#include "kavrin-main.h"
#include "kavrin-thread.h"
#include "kavrin-timer.h"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(KAVRIN_NO_INTRINSICS)
#define KAVRIN_X86_KERNELS 1
#include <immintrin.h>
#endif

namespace {

// Queries compared with each record while it is in registers, and records
// scanned by every query block of a job while they are in cache: each
// record comes from memory once per job and from cache once per block.
constexpr int32_t kQueryBlock = 16;
constexpr int32_t kRecordChunk = 2048;

// One block of queries against a run of records. Each query's words are
// zero-padded to `stride` 64-bit words; limits[i] is the distance below
// which a record enters query i's slots (W minus its smallest kept score).
struct BlockScan {
    const SignatureSet* set;
    int32_t width;
    int32_t words32;  // floor(W / 32): the words the distance counts
    int32_t stride;   // padded 64-bit words per query, a multiple of 8
    int32_t queries;  // in this block, at most kQueryBlock
    const uint64_t* query_words;
    int64_t* limits;  // kQueryBlock entries; unused ones 0
    SlotSelection* selections;
};

inline void offer(const BlockScan& b, int32_t i, int64_t distance, int32_t record) {
    SlotSelection* sel = &b.selections[i];
    SlotSelectionReplace(sel, b.width - int32_t(distance), record);
    b.limits[i] = b.width - SlotSelectionMinimum(*sel);
}

// Portable kernel: 64-bit XOR and popcount, the record copied into a padded
// buffer so that every query's padding lines up with zeros.
#ifdef KAVRIN_X86_KERNELS
__attribute__((target_clones("popcnt", "default")))
#endif
void scan_generic(const BlockScan& b, int32_t from, int32_t to) {
    std::vector<uint64_t> record(size_t(b.stride), 0);
    const size_t bytes = size_t(b.words32) * 4;
    const int32_t used = (b.words32 + 1) / 2;
    for (int32_t d = from; d < to; ++d) {
        memcpy(record.data(), RecordAt(*b.set, d) + b.set->layout.bits_offset, bytes);
        for (int32_t i = 0; i < b.queries; ++i) {
            const uint64_t* q = b.query_words + size_t(i) * size_t(b.stride);
            int64_t distance = 0;
            for (int32_t w = 0; w < used; ++w) distance += std::popcount(record[size_t(w)] ^ q[w]);
            if (distance < b.limits[i]) offer(b, i, distance, d);
        }
    }
}

#ifdef KAVRIN_X86_KERNELS
#define KAVRIN_AVX512 __attribute__((target("avx512f,avx512vpopcntdq")))

// Lane k of the result is the sum of the eight lanes of a[k]: three rounds
// of adding the even and odd lanes of vector pairs.
KAVRIN_AVX512 inline __m512i sum_lanes8(const __m512i* a) {
    const __m512i even = _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14);
    const __m512i odd = _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15);
    __m512i v[8];
    for (int k = 0; k < 8; ++k) v[k] = a[k];
    for (int n = 8; n > 1; n /= 2)
        for (int k = 0; k < n / 2; ++k)
            v[k] = _mm512_add_epi64(_mm512_permutex2var_epi64(v[2 * k], even, v[2 * k + 1]),
                                    _mm512_permutex2var_epi64(v[2 * k], odd, v[2 * k + 1]));
    return v[0];
}

// AVX-512 kernel: the record in NV vectors (masked loads never touch bytes
// past its counted words), eight queries per lane-sum. NV 0: any width.
template <int NV>
KAVRIN_AVX512 void scan_avx512(const BlockScan& b, int32_t from, int32_t to) {
    const int32_t nv = NV ? NV : b.stride / 8;
    constexpr int32_t kMaxV = NV ? NV : 1;
    const int32_t groups = (b.queries + 7) / 8;
    for (int32_t d = from; d < to; ++d) {
        const unsigned char* r = RecordAt(*b.set, d) + b.set->layout.bits_offset;
        __m512i rv[kMaxV];
        if constexpr (NV > 0)
            for (int32_t v = 0; v < NV; ++v) {
                const int32_t left = std::min(b.words32 - 16 * v, 16);
                rv[v] = _mm512_maskz_loadu_epi32(__mmask16((1u << left) - 1), r + 64 * v);
            }
        for (int32_t g = 0; g < groups; ++g) {
            __m512i acc[8];
            for (int32_t k = 0; k < 8; ++k) {
                const uint64_t* q = b.query_words + size_t(8 * g + k) * size_t(b.stride);
                __m512i sum = _mm512_setzero_si512();
                for (int32_t v = 0; v < nv; ++v) {
                    __m512i x;
                    if constexpr (NV > 0) {
                        x = rv[v];
                    } else {
                        const int32_t left = std::min(b.words32 - 16 * v, 16);
                        x = _mm512_maskz_loadu_epi32(__mmask16((1u << left) - 1), r + 64 * v);
                    }
                    x = _mm512_xor_si512(x, _mm512_loadu_si512(q + 8 * v));
                    sum = _mm512_add_epi64(sum, _mm512_popcnt_epi64(x));
                }
                acc[k] = sum;
            }
            const __m512i distances = sum_lanes8(acc);
            __mmask8 enter =
                _mm512_cmplt_epi64_mask(distances, _mm512_loadu_si512(b.limits + 8 * g));
            if (!enter) continue;
            alignas(64) int64_t dist[8];
            _mm512_store_si512(dist, distances);
            for (int32_t k = 0; k < 8; ++k)
                if (enter >> k & 1) offer(b, 8 * g + k, dist[k], d);
        }
    }
}
#endif

using ScanKernel = void (*)(const BlockScan&, int32_t, int32_t);

bool force_portable = false;

ScanKernel choose_kernel(int32_t stride) {
#ifdef KAVRIN_X86_KERNELS
    if (!force_portable && __builtin_cpu_supports("avx512f") &&
        __builtin_cpu_supports("avx512vpopcntdq")) {
        switch (stride / 8) {
            case 1: return scan_avx512<1>;
            case 2: return scan_avx512<2>;
            case 4: return scan_avx512<4>;
            default: return scan_avx512<0>;
        }
    }
#endif
    (void)stride;
    return scan_generic;
}

}  // namespace

void ExhaustiveForcePortableKernel(bool portable) { force_portable = portable; }

void* Throughput_Job(void* job_ptr) {
    ExhaustiveJob* job = static_cast<ExhaustiveJob*>(job_ptr);
    const SignatureSet& set = *job->signatures;
    const int32_t width = job->layout.width;
    const int32_t words32 = width / 32;
    const int32_t stride = std::max((words32 + 15) / 16 * 8, 8);
    const int32_t queries = std::max(job->end - job->first, 0);
    const ScanKernel scan = choose_kernel(stride);

    std::vector<SlotSelection> selections(static_cast<size_t>(queries));
    for (SlotSelection& sel : selections) SlotSelectionReset(&sel, job->k);
    const int32_t blocks = (queries + kQueryBlock - 1) / kQueryBlock;
    // Padded query words and limits of every block, made once.
    std::vector<uint64_t> words(size_t(blocks) * kQueryBlock * size_t(stride), 0);
    std::vector<int64_t> limits(size_t(blocks) * kQueryBlock, 0);
    for (int32_t i = 0; i < queries; ++i) {
        memcpy(&words[size_t(i) * size_t(stride)],
               RecordAt(set, job->first + i) + set.layout.bits_offset, size_t(words32) * 4);
        limits[size_t(i)] = width;  // all slots at score 0
    }

    for (int32_t from = 0; from < set.count; from += kRecordChunk) {
        const int32_t to = int32_t(std::min<int64_t>(int64_t(from) + kRecordChunk, set.count));
        for (int32_t blk = 0; blk < blocks; ++blk) {
            const size_t q0 = size_t(blk) * kQueryBlock;
            const BlockScan b{&set,
                              width,
                              words32,
                              stride,
                              std::min(kQueryBlock, queries - int32_t(q0)),
                              &words[q0 * size_t(stride)],
                              &limits[q0],
                              &selections[q0]};
            scan(b, from, to);
        }
    }

    job->results.resize(size_t(queries));
    for (int32_t i = 0; i < queries; ++i) {
        std::vector<DocsimSlot>& slots = selections[size_t(i)].slots;
        for (DocsimSlot& slot : slots) slot.distance = width - slot.score;
        StoreDocsimResult(&job->results[size_t(i)], slots, set, job->k);
    }
    return nullptr;
}

void RunExhaustiveDocsimSearch() {
    SignatureSet set = LoadSignatures(Config("SIGNATURE-PATH"), INT64_MAX);
    const int32_t threads = ConfigInt("SEARCH-DOC-THREADS", 1);
    const int32_t first = ConfigInt("SEARCH-DOC-FIRST", 0);
    const int32_t last = ConfigInt("SEARCH-DOC-LAST", 9999);
    CheckQueryRange(first, last, set.count);
    const int32_t k = ConfigInt("SEARCH-DOC-TOPK", 0);
    if (threads > 0 && k < 1)
        Fatal("SEARCH-DOC-TOPK must be at least 1 for exhaustive-docsim (it is %s)\n",
              Config("SEARCH-DOC-TOPK") ? Config("SEARCH-DOC-TOPK") : "absent");

    const int64_t n = int64_t(last) - first + 1;
    const int32_t jobs_run = std::max(threads, 0);
    std::vector<ExhaustiveJob> jobs(static_cast<size_t>(jobs_run));
    std::vector<void*> job_ptrs(static_cast<size_t>(jobs_run));
    for (int32_t i = 0; i < jobs_run; ++i) {
        ExhaustiveJob& job = jobs[size_t(i)];
        job.layout = set.layout;
        job.signatures = &set;
        job.first = first + int32_t(i * n / jobs_run);
        job.end = first + int32_t((i + 1) * n / jobs_run);
        job.k = k;
        job_ptrs[size_t(i)] = &job;
    }

    Timer timer;
    timer_start(&timer);
    DivideWork(job_ptrs.data(), Throughput_Job, jobs_run);
    for (const ExhaustiveJob& job : jobs)
        for (int32_t q = job.first; q < job.end; ++q)
            PrintDocsimResult(stdout, q, job.results[size_t(q - job.first)], job.k,
                              "Kavrin-Exhaustive", set.layout.max_name_length);
    FlushStandardOutput();
    fprintf(stderr, "search time %.2fms\n", timer_tick(&timer));
    FreeSignatures(&set);
}
