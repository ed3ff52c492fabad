// The distance kernels of every instruction set this machine runs, against
// a plain bit count: distances of strided and gathered records, and what the
// block kernel's early rejection leaves the slot rule to keep, and the
// column kernel over bit columns. The file needs only the kernel module and
// the bit columns, so that the aarch64 cross build runs it too.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kavrin-bitcolumns.h"
#include "kavrin-kernel.h"

namespace {

// Bits are counted over the first floor(W/32) 32-bit words only.
int32_t CountedBits(int32_t width) { return width / 32 * 32; }

int32_t ReferenceDistance(int32_t width, const unsigned char* a, const unsigned char* mask,
                          const unsigned char* b) {
    int32_t d = 0;
    for (int32_t i = 0; i < CountedBits(width) / 8; ++i)
        d += __builtin_popcount(unsigned((a[i] ^ b[i]) & (mask ? mask[i] : 0xff)));
    return d;
}

// Records laid out as in a signature file (a few name bytes, then the
// bits), the last record's counted words ending right before a page that
// cannot be read, so that a kernel reading past them crashes.
struct GuardedRecords {
    static constexpr size_t kLead = 7;  // bytes before the bits: odd, so loads are unaligned
    size_t stride = 0, mapped = 0;
    unsigned char* map = nullptr;
    unsigned char* first = nullptr;  // bits of record 0

    GuardedRecords(int32_t width, size_t n, std::mt19937& rng,
                   const std::vector<unsigned char>& like) {
        const size_t bits_bytes = size_t(width) / 8, counted = size_t(CountedBits(width)) / 8;
        stride = kLead + bits_bytes;
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        const size_t used = (n - 1) * stride + kLead + counted;
        mapped = (used + page - 1) / page * page + page;
        void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(p, MAP_FAILED);
        map = static_cast<unsigned char*>(p);
        EXPECT_EQ(mprotect(map + mapped - page, page, PROT_NONE), 0);
        unsigned char* end = map + mapped - page;
        first = end - counted - (n - 1) * stride;
        for (unsigned char* c = map; c < end; ++c) *c = uint8_t(rng());
        // Near the query: each byte agrees unless a few random bits flip,
        // so that distances spread and tie.
        for (size_t r = 0; r < n; ++r) {
            const int flips = int(rng() % 4);
            for (size_t i = 0; i < std::min(bits_bytes, size_t(end - at(r))); ++i) {
                unsigned char b = like[i];
                for (int f = 0; f < flips; ++f) b ^= uint8_t(1u << (rng() % 8));
                at(r)[i] = r % 5 == 4 ? uint8_t(rng()) : b;
            }
        }
    }
    ~GuardedRecords() { munmap(map, mapped); }
    unsigned char* at(size_t r) const { return first + r * stride; }
};

std::vector<unsigned char> RandomBytes(std::mt19937& rng, size_t n, int ones_percent = 50) {
    std::vector<unsigned char> v(n, 0);
    for (unsigned char& c : v)
        for (int bit = 0; bit < 8; ++bit)
            if (int(rng() % 100) < ones_percent) c = uint8_t(c | 1u << bit);
    return v;
}

// The exhaustive search's slot rule: K slots of (score, record), score W
// minus the distance; a record enters by beating the smallest kept score,
// taking the lowest-numbered slot that holds it.
struct Slots {
    int32_t width;
    std::vector<std::pair<int32_t, int64_t>> slots;
    Slots(int32_t w, size_t k) : width(w), slots(k, {0, 0}) {}
    size_t min_slot() const {
        size_t m = 0;
        for (size_t i = 1; i < slots.size(); ++i)
            if (slots[i].first < slots[m].first) m = i;
        return m;
    }
    int64_t limit() const { return width - slots[min_slot()].first; }
    void offer(int32_t distance, int64_t record) {
        const int32_t score = width - distance;
        const size_t m = min_slot();
        if (score > slots[m].first) slots[m] = {score, record};
    }
};

struct BlockRun {
    std::vector<Slots>* slots;
    int64_t* limits;
    static void Hit(void* context, int32_t query, int32_t distance, int64_t record) {
        BlockRun* run = static_cast<BlockRun*>(context);
        Slots& s = (*run->slots)[size_t(query)];
        s.offer(distance, record);
        run->limits[query] = s.limit();
    }
};

std::vector<KernelIsa> Available() {
    std::vector<KernelIsa> v;
    for (KernelIsa isa : kAllKernelIsas)
        if (KernelIsaAvailable(isa)) v.push_back(isa);
    return v;
}

// Every width from 8 to 4104 bits in steps of 8: every tail of 32-bit
// words past the last whole vector and every width that is not a multiple
// of 32; 37 records leave a remainder after every group of four or eight.
TEST(Kernel, EveryKernelMatchesTheBitCountAtEveryWidth) {
    const std::vector<KernelIsa> isas = Available();
    std::string names;
    for (KernelIsa isa : isas) names += std::string(" ") + KernelIsaName(isa);
    printf("kernels tested:%s\n", names.c_str());
    std::mt19937 rng(20261222);
    constexpr size_t kRecords = 37;
    constexpr int64_t kFirst = 1000;
    for (int32_t width = 8; width <= 4104; width += 8) {
        SCOPED_TRACE("width " + std::to_string(width));
        const size_t bytes = size_t(width) / 8;
        const std::vector<unsigned char> query = RandomBytes(rng, bytes);
        const std::vector<unsigned char> mask = RandomBytes(rng, bytes, 70);
        GuardedRecords recs(width, kRecords, rng, query);
        std::vector<const unsigned char*> order;
        for (size_t r = 0; r < kRecords; ++r) order.push_back(recs.at((r * 11) % kRecords));

        std::vector<int32_t> want_masked(kRecords), want_all(kRecords);
        for (size_t r = 0; r < kRecords; ++r) {
            want_masked[r] = ReferenceDistance(width, query.data(), mask.data(), order[r]);
            want_all[r] = ReferenceDistance(width, query.data(), nullptr, order[r]);
            ASSERT_EQ(KernelDistance(width, query.data(), mask.data(), order[r]), want_masked[r]);
        }

        // A block of 1 to 16 queries, full at the unrolled widths: records
        // of the collection (the last one ending at the guard page among
        // them) and random ones.
        const int32_t queries = kKernelBlockQueries - (width / 8) % kKernelBlockQueries;
        const int32_t stride = KernelQueryStride(width);
        std::vector<uint64_t> words(size_t(kKernelBlockQueries) * size_t(stride), 0);
        std::vector<std::vector<unsigned char>> qbits;
        for (int32_t i = 0; i < queries; ++i) {
            qbits.push_back(i % 2 ? RandomBytes(rng, bytes)
                                  : std::vector<unsigned char>(recs.at(kRecords - 1 - size_t(i)),
                                                               recs.at(kRecords - 1 - size_t(i)) +
                                                                   CountedBits(width) / 8));
            qbits.back().resize(bytes);
            memcpy(&words[size_t(i) * size_t(stride)], qbits.back().data(),
                   size_t(CountedBits(width)) / 8);
        }
        std::vector<Slots> want_slots;
        for (int32_t i = 0; i < queries; ++i) {
            want_slots.emplace_back(width, size_t(1 + i % 6));
            for (size_t r = 0; r < kRecords; ++r)
                want_slots.back().offer(
                    ReferenceDistance(width, qbits[size_t(i)].data(), nullptr, recs.at(r)),
                    kFirst + int64_t(r));
        }

        for (KernelIsa isa : isas) {
            SCOPED_TRACE(KernelIsaName(isa));
            const HammingKernel k = KernelFor(isa, width);
            ASSERT_EQ(k.isa, isa);
            ASSERT_EQ(k.words32, width / 32);
            const KernelQuery masked = MakeKernelQuery(width, query.data(), mask.data());
            const KernelQuery all = MakeKernelQuery(width, query.data(), nullptr);
            std::vector<int32_t> got(kRecords, -1);
            k.gathered(masked, order.data(), kRecords, got.data());
            ASSERT_EQ(got, want_masked);
            k.gathered(all, order.data(), kRecords, got.data());
            ASSERT_EQ(got, want_all);
            // Strided from every start, so that every remainder is left.
            for (size_t from :
                 {size_t(0), size_t(1), size_t(2), size_t(3), size_t(5), size_t(36)}) {
                std::vector<int32_t> strided(kRecords - from, -1), expect;
                k.strided(masked, recs.at(from), recs.stride, kRecords - from, strided.data());
                for (size_t r = from; r < kRecords; ++r)
                    expect.push_back(
                        ReferenceDistance(width, query.data(), mask.data(), recs.at(r)));
                ASSERT_EQ(strided, expect) << "from record " << from;
            }

            std::vector<Slots> slots;
            std::vector<int64_t> limits(size_t(kKernelBlockQueries), 0);
            for (int32_t i = 0; i < queries; ++i) {
                slots.emplace_back(width, size_t(1 + i % 6));
                limits[size_t(i)] = slots.back().limit();
            }
            BlockRun run{&slots, limits.data()};
            const KernelBlock block{width / 32,    queries,       stride, words.data(),
                                    limits.data(), BlockRun::Hit, &run};
            // In two calls, as the exhaustive search covers its records in chunks.
            k.block(block, recs.at(0), recs.stride, kFirst, 20);
            k.block(block, recs.at(20), recs.stride, kFirst + 20, int64_t(kRecords) - 20);
            for (int32_t i = 0; i < queries; ++i)
                ASSERT_EQ(slots[size_t(i)].slots, want_slots[size_t(i)].slots) << "query " << i;
        }
    }
}

// The column kernel over the records' bit columns gives each record the
// row kernels' distance when it is within the limit, and a value above the
// limit when it is not: at widths with and without an odd last 32-bit
// word, sparse, dense and full masks, ranges that start and end inside a
// block of 512 records, and limits below, inside and above the distances.
TEST(Kernel, ColumnKernelMatchesTheBitCountWithinTheLimit) {
    std::mt19937 rng(20270105);
    constexpr size_t kRecords = 1100;
    for (int32_t width : {32, 96, 1000, 4096, 4104}) {
        SCOPED_TRACE("width " + std::to_string(width));
        const size_t bytes = size_t(width) / 8;
        const std::vector<unsigned char> query = RandomBytes(rng, bytes);
        const GuardedRecords recs(width, kRecords, rng, query);
        const std::unique_ptr<BitColumns> columns =
            BuildBitColumns(recs.first, recs.stride, kRecords, width);
        ASSERT_TRUE(columns);
        for (int mask_percent : {3, 30, 100}) {
            SCOPED_TRACE("mask " + std::to_string(mask_percent) + "%");
            const std::vector<unsigned char> mask = RandomBytes(rng, bytes, mask_percent);
            const KernelQuery q = MakeKernelQuery(width, query.data(), mask.data());
            const KernelColumnQuery cq = MakeKernelColumnQuery(q);
            std::vector<int32_t> want(kRecords);
            for (size_t r = 0; r < kRecords; ++r)
                want[r] = ReferenceDistance(width, query.data(), mask.data(), recs.at(r));
            std::vector<int32_t> sorted = want;
            std::sort(sorted.begin(), sorted.end());
            for (KernelIsa isa : Available()) {
                SCOPED_TRACE(KernelIsaName(isa));
                const HammingKernel k = KernelFor(isa, width);
                const std::pair<size_t, size_t> ranges[] = {
                    {0, kRecords}, {1, 510}, {511, 2}, {600, 500}, {kRecords - 1, 1}};
                for (const auto& [first, n] : ranges) {
                    for (int32_t limit : {INT32_MAX, sorted[kRecords / 10], sorted[0] - 1, -1}) {
                        std::vector<int32_t> got(n, -7);
                        k.columns(cq, columns->view(), first, n, limit, got.data());
                        for (size_t i = 0; i < n; ++i) {
                            const int32_t d = want[first + i];
                            if (d <= limit)
                                ASSERT_EQ(got[i], d)
                                    << "record " << first + i << " limit " << limit;
                            else
                                ASSERT_GT(got[i], limit) << "record " << first + i;
                        }
                    }
                }
            }
        }
    }
}

// The uncounted bits of a width that is not a multiple of 32 never count,
// whatever they hold; a width below 32 counts nothing.
TEST(Kernel, UncountedTailBitsNeverCount) {
    for (KernelIsa isa : Available()) {
        SCOPED_TRACE(KernelIsaName(isa));
        for (int32_t width : {24, 1000, 1048, 4104}) {
            std::vector<unsigned char> a(size_t(width) / 8, 0), b(size_t(width) / 8, 0);
            for (size_t i = size_t(width) / 32 * 4; i < b.size(); ++i) b[i] = 0xff;
            b[0] = width >= 32 ? 0x81 : 0xff;
            const KernelQuery q = MakeKernelQuery(width, a.data(), nullptr);
            const unsigned char* p = b.data();
            int32_t d = -1;
            KernelFor(isa, width).gathered(q, &p, 1, &d);
            EXPECT_EQ(d, width >= 32 ? 2 : 0) << "width " << width;
        }
    }
}

// The build switch leaves only the scalar kernels; otherwise the chosen
// kernels are the widest this CPU runs.
TEST(Kernel, ChoiceFollowsTheBuildAndTheCpu) {
    const HammingKernel chosen = ChooseKernel(1024);
    EXPECT_EQ(chosen.isa, KernelBestIsa());
    EXPECT_TRUE(KernelIsaAvailable(KernelIsa::Scalar));
#ifdef KAVRIN_NO_INTRINSICS
    for (KernelIsa isa : kAllKernelIsas)
        EXPECT_EQ(KernelIsaAvailable(isa), isa == KernelIsa::Scalar) << KernelIsaName(isa);
    EXPECT_EQ(chosen.isa, KernelIsa::Scalar);
#elif defined(__aarch64__)
    EXPECT_EQ(chosen.isa, KernelIsa::Neon);
#elif defined(__x86_64__) && defined(__GNUC__)
    if (__builtin_cpu_supports("avx2")) {
        EXPECT_NE(chosen.isa, KernelIsa::Scalar);
    }
    if (KernelIsaAvailable(KernelIsa::Avx512)) {
        EXPECT_EQ(chosen.isa, KernelIsa::Avx512);
    }
#endif
}

}  // namespace
