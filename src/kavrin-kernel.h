// The Hamming distance kernels behind every distance of the system: the
// ranking scan and feedback re-ranking (under the query's mask), docsim's
// exact re-ranking and the exhaustive search (all bits). A distance counts
// the differing bits under a mask over the first floor(W/32) 32-bit words of
// two signatures, so the last W mod 32 bits never count, and a kernel never
// reads a record's bytes past those words.
//
// Each instruction set has its own kernels, unrolled for the common widths;
// the best set the CPU runs is chosen once per run. Built with
// KAVRIN_NO_INTRINSICS, only the portable scalar kernels exist.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The one policy for vector code outside the kernels (the term scan, the
// packing of signature bits): SSE2, which every x86-64 CPU has, is built in
// unless KAVRIN_NO_INTRINSICS asks for portable code only.
#if defined(__SSE2__) && !defined(KAVRIN_NO_INTRINSICS)
#define KAVRIN_SSE2 1
#endif

// The instruction sets a kernel can be built for.
enum class KernelIsa : int32_t { Scalar, Avx2, Avx512, Neon };

// Every set, available or not, for tests and benchmarks that try them all.
constexpr KernelIsa kAllKernelIsas[] = {KernelIsa::Scalar, KernelIsa::Avx2, KernelIsa::Avx512,
                                        KernelIsa::Neon};

// "scalar", "avx2", "avx512" or "neon": the names KAVRIN_KERNEL takes and
// the version text prints.
const char* KernelIsaName(KernelIsa isa);

// True when this build has the kernels of `isa` and this CPU runs them.
bool KernelIsaAvailable(KernelIsa isa);

// The best available instruction set, decided on the first call.
KernelIsa KernelBestIsa();

// One query's bits and mask over its counted words, zero-padded to whole
// 64-byte lines so that vector kernels load the query side freely.
struct KernelQuery {
    int32_t words32 = 0;  // floor(W / 32)
    std::vector<uint64_t> bits;
    std::vector<uint64_t> mask;
};

// `bits` and `mask` hold at least 4 * floor(width / 32) bytes; a null mask
// counts every bit.
KernelQuery MakeKernelQuery(int32_t width, const unsigned char* bits, const unsigned char* mask);
// The same into an existing query, reusing its storage.
void SetKernelQuery(KernelQuery* q, int32_t width, const unsigned char* bits,
                    const unsigned char* mask);

// 64-bit words between two queries of a block for signatures of `width`
// bits: whole 64-byte lines, at least one.
int32_t KernelQueryStride(int32_t width);

// Queries compared with each record while it is in registers (exhaustive
// search). A record enters query i when its distance is below limits[i];
// `hit` is told, and may lower limits[i] before the next record is read.
constexpr int32_t kKernelBlockQueries = 16;

// Told of each record that entered a query of a block.
using KernelHit = void (*)(void* context, int32_t query, int32_t distance, int64_t record);

// The queries of one block pass and where their hits go.
struct KernelBlock {
    int32_t words32;
    int32_t queries;        // 1 ... kKernelBlockQueries
    int32_t stride;         // KernelQueryStride(W)
    const uint64_t* words;  // kKernelBlockQueries queries of `stride` words, unused ones zero
    int64_t* limits;        // kKernelBlockQueries limits, unused ones 0 (nothing enters)
    KernelHit hit;
    void* context;
};

// Records of a block of bit columns: one 64-byte line holds one bit
// position of 512 records.
constexpr size_t kColumnBlockRecords = 512;

// One 64-byte line of bit columns.
struct alignas(64) KernelLine {
    uint64_t words[8];
};

// Signature bits stored by bit position ("SEARCH-LAYOUT columns"): the line
// of position p and block b is lines[p * blocks + b], and record
// 512 b + i has its bit at bit i % 64 of words[i / 64]. Position p is bit
// p % 64 of the record's 64-bit word p / 64 as the row kernels load it, so
// that a distance counts the same bits either way.
struct KernelColumns {
    const KernelLine* lines = nullptr;
    size_t blocks = 0;
};

// A query as the column kernel reads it: the counted positions under its
// mask, ascending, and for each the query's bit there as a whole word
// (all ones or zero).
struct KernelColumnQuery {
    std::vector<uint32_t> positions;
    std::vector<uint64_t> flips;
};
KernelColumnQuery MakeKernelColumnQuery(const KernelQuery& q);

// Transposes a 64 x 64 bit matrix in place: afterwards bit r of a[j] is
// what bit j of a[r] was (records' words into columns, and back).
void KernelTranspose64(uint64_t a[64]);

// The kernels of one instruction set for one width.
struct HammingKernel {
    KernelIsa isa;
    int32_t words32;
    // out[i] = distance of record i, whose bits start at bits + i * stride.
    void (*strided)(const KernelQuery& q, const unsigned char* bits, size_t stride, size_t n,
                    int32_t* out);
    // out[i] = distance of the record whose bits start at bits[i].
    void (*gathered)(const KernelQuery& q, const unsigned char* const* bits, size_t n,
                     int32_t* out);
    // Offers records first ... first + n - 1, whose bits start at
    // bits + (r - first) * stride, to every query of the block, in record
    // order and within a record in query order.
    void (*block)(const KernelBlock& b, const unsigned char* bits, size_t stride, int64_t first,
                  int64_t n);
    // out[i] = distance of record first + i of the columns, for i < n; it
    // reads only the query's positions, so it costs what the mask holds.
    // Computing a distance exactly costs more than telling that it is above
    // `limit`: such a record may get any value above `limit` instead.
    void (*columns)(const KernelColumnQuery& q, const KernelColumns& c, size_t first, size_t n,
                    int32_t limit, int32_t* out);
};

// The kernels of `isa` (which must be available) for signatures of `width`
// bits.
HammingKernel KernelFor(KernelIsa isa, int32_t width);

// KernelFor(KernelBestIsa(), width): one choice per scan, none per record.
HammingKernel ChooseKernel(int32_t width);

// The distance of one pair by the portable kernel (the reference the other
// kernels are tested against).
int32_t KernelDistance(int32_t width, const unsigned char* a, const unsigned char* mask,
                       const unsigned char* b);
