/*
 * Loads signature records into memory, selects the k highest-scoring slots, sorts them by distance
 * and prints them as ranked lines. A selection is reset to its size, then filled and updated by
 * SlotSelectionReplace; StoreDocsimResult orders the slots and PrintDocsimResult writes them. When
 * queries are spread over MPI ranks, ForEachQueryBlock reads query records at rank 0 and
 * broadcasts them, and the neighbour functions fetch just the names to print from the file.
 */
#include "kavrin-similarity.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "kavrin-config.h"
#include "kavrin-docname.h"
#include "kavrin-file.h"
#include "kavrin-hugepages.h"
#include "kavrin-mpi.h"
#include "kavrin-output.h"

namespace {
constexpr double MiB = 1048576.0;
// Bytes of records LoadSignatures reads at a time.
constexpr uint64_t kLoadBlock = uint64_t(1) << 22;
}  // namespace

SignatureSet LoadSignatures(const char* path, int64_t limit, int32_t part, int32_t parts) {
    SignatureFile sf;
    if (!OpenSignatureFile(&sf, path))
        FatalCannotOpen("Unable to open signature file for reading.", "SIGNATURE-PATH", path);
    SignatureSet set{};
    set.layout = sf.layout;
    set.available = sf.records;
    set.fingerprint = FingerprintSignatureFile(sf);
    const int64_t whole = std::min(set.available, limit);
    if (whole > INT32_MAX)
        Fatal("Signature file %s holds %lld records, more than %d can be numbered\n", path,
              static_cast<long long>(whole), INT32_MAX);
    // Neighbouring parts compute their common boundary by the same formula, so no record is
    // skipped or loaded twice: 10 records in 3 parts give 0-2, 3-5 and 6-9.
    set.first = whole * part / parts;
    const int64_t count = whole * (part + 1) / parts - set.first;
    set.count = int32_t(count);
    const uint64_t bytes = uint64_t(count) * uint64_t(set.layout.record_size);
    set.records = TryAllocLarge<unsigned char>(bytes);
    if (!set.records)
        Fatal("Error: unable to allocate memory to store signature file (%.2f MB)\n",
              double(bytes) / MiB);
    // SEEK_CUR counts from the current position, so the stream must still stand at the first
    // record after the fingerprint is taken.
    if (set.first > 0 &&
        fseeko(sf.file.get(), off_t(set.first) * set.layout.record_size, SEEK_CUR) != 0)
        Fatal("Signature file %s: cannot seek to record %lld\n", path,
              static_cast<long long>(set.first));
    // Each block is checksummed while it is still in cache: docsim checks
    // its table's source file by the CRC.
    uLong crc = crc32(0L, Z_NULL, 0);
    for (uint64_t at = 0; at < bytes; at += kLoadBlock) {
        const size_t n = size_t(std::min(kLoadBlock, bytes - at));
        if (fread(set.records + at, 1, n, sf.file.get()) != n)
            Fatal("Signature file %s: reading its records failed\n", path);
        crc = crc32(crc, set.records + at, uInt(n));
    }
    // Covers just the records loaded here, neither the file header nor another part's records.
    set.records_crc = uint32_t(crc);
    CloseSignatureFile(&sf);
    return set;
}

// The pointer is cleared because free ignores null, so a repeated call frees nothing twice.
void FreeSignatures(SignatureSet* set) {
    free(set->records);
    set->records = nullptr;
    set->count = 0;
}

// Orders slots by ascending distance for a qsort-style caller; comparing instead of subtracting
// cannot overflow.
int clarify_compar(const void* a, const void* b) {
    const int32_t x = static_cast<const DocsimSlot*>(a)->distance;
    const int32_t y = static_cast<const DocsimSlot*>(b)->distance;
    return (x > y) - (x < y);
}

// A k of 0 or less gives an empty selection, which has no heap root; SlotSelectionReplace needs k
// to be at least 1.
void SlotSelectionReset(SlotSelection* sel, int32_t k) {
    const size_t n = k > 0 ? size_t(k) : 0;
    sel->slots.assign(n, DocsimSlot{0, 0, 0});
    sel->heap.resize(n);
    sel->filled = 0;
}

namespace {

// Children per heap node: half the levels of a binary heap, and the
// smallest child is found without branches.
constexpr size_t kHeapArity = 4;

// Moves `key` down from node i of the min-heap of n keys to its place.
void sift_down(uint64_t* heap, size_t n, size_t i, uint64_t key) {
    for (;;) {
        // The children of node i are 4i + 1 to 4i + 4, so node 2 has 9 to 12, cut off at the last
        // key.
        const size_t first = kHeapArity * i + 1;
        if (first >= n) break;
        const size_t end = std::min(first + kHeapArity, n);
        size_t child = first;
        uint64_t least = heap[first];
        for (size_t c = first + 1; c < end; ++c) {
            const bool less = heap[c] < least;
            least = less ? heap[c] : least;
            child = less ? c : child;
        }
        if (least >= key) break;
        // The smallest child moves up and leaves a hole; the key itself is written once, where the
        // descent ends.
        heap[i] = least;
        i = child;
    }
    heap[i] = key;
}

}  // namespace

// Fills free slots first and builds the heap when the last one is taken. From then on it
// overwrites the slot at the root without comparing scores, so the caller must have checked that
// the new score beats the lowest one kept.
void SlotSelectionReplace(SlotSelection* sel, int32_t score, int32_t signature) {
    const size_t n = sel->slots.size();
    uint64_t* heap = sel->heap.data();
    if (sel->filled < n) {
        sel->slots[sel->filled++] = DocsimSlot{score, 0, signature};
        if (sel->filled < n) return;
        // The score sits in the upper 32 bits and the slot number in the lower, so keys order by
        // score and then by slot. Scores must be 0 or more, as a negative one would rank as very
        // large.
        for (size_t i = 0; i < n; ++i) heap[i] = uint64_t(uint32_t(sel->slots[i].score)) << 32 | i;
        // Builds the heap bottom-up from the last node that has a child: for n = 10, (10 + 2) / 4
        // = 3, so i runs 2, 1, 0.
        for (size_t i = (n + kHeapArity - 2) / kHeapArity; i-- > 0;) sift_down(heap, n, i, heap[i]);
        return;
    }
    // The low half of the root key names the slot to reuse; slots stay in place and only keys
    // move.
    const uint32_t slot = uint32_t(heap[0]);
    sel->slots[slot] = DocsimSlot{score, 0, signature};
    // The new key is larger than the old root: it moves down.
    sift_down(heap, n, 0, uint64_t(uint32_t(score)) << 32 | slot);
}

// A counting sort over the distances, which is stable and stops at the
// `keep` entries wanted.
void StoreDocsimResult(DocsimResult* result, const std::vector<DocsimSlot>& slots,
                       const SignatureSet& set, int32_t keep) {
    const size_t k = std::min(slots.size(), size_t(std::max(keep, 0)));
    int32_t top = 0;
    for (const DocsimSlot& slot : slots) top = std::max(top, slot.distance);
    std::vector<uint32_t> first(size_t(top) + 2, 0);  // entries at smaller distances
    // Counting one place higher makes the prefix sums start positions: distances 2, 0, 2 give
    // counts {0, 1, 0, 2} and then {0, 1, 1, 3}, so distance 2 starts at place 1. Distances must
    // be 0 or more, since they index the table.
    for (const DocsimSlot& slot : slots) ++first[size_t(slot.distance) + 1];
    for (size_t d = 1; d < first.size(); ++d) first[d] += first[d - 1];
    result->count = int32_t(k);
    result->scores.resize(k);
    result->distances.resize(k);
    result->signatures.resize(k);
    result->names.resize(k);
    for (const DocsimSlot& slot : slots) {
        const size_t i = first[size_t(slot.distance)]++;
        // The loop goes on, since a later slot may have a smaller distance and still belong among
        // the first k.
        if (i >= k) continue;
        result->scores[i] = slot.score;
        result->distances[i] = slot.distance;
        result->signatures[i] = slot.signature;
        // Points into the records of the set, which must therefore outlive the result.
        result->names[i] = reinterpret_cast<const char*>(RecordAt(set, slot.signature));
    }
}

void PrintDocsimResult(FILE* out, int32_t query, const char* query_name, const DocsimResult& result,
                       int32_t limit, const char* tag, int32_t max_name_length) {
    const int32_t lines = std::min(result.count, limit);
    const size_t field = size_t(std::max(max_name_length, 0));
    std::string query_scratch, name_scratch;
    char number[16];
    snprintf(number, sizeof number, "%d", query);
    const std::string_view shown_query =
        query_name
            ? PrintableName(std::string_view(query_name, strnlen(query_name, field)), query_scratch)
            : std::string_view(number);
    for (int32_t i = 0; i < lines; ++i) {
        const char* name = result.names[size_t(i)];
        const std::string_view shown =
            PrintableName(std::string_view(name, strnlen(name, field)), name_scratch);
        // The score column is made up from the rank, falling by one a line from 1000000, so that
        // sorting by score keeps this order even where distances tie.
        fprintf(out, "%.*s Q0 %.*s %d %d %s %d\n", int(shown_query.size()), shown_query.data(),
                int(shown.size()), shown.data(), i + 1, 1000000 - i, tag,
                result.distances[size_t(i)]);
    }
}

// Returns null unless names are configured, which makes PrintDocsimResult show the query number;
// otherwise the pointer is into the set's records.
const char* DocsimQueryName(const SignatureSet& set, int32_t record) {
    return ConfigIs("SEARCH-DOC-NAMES", "true")
               ? reinterpret_cast<const char*>(RecordAt(set, record))
               : nullptr;
}

// Both ends are inclusive record numbers, so 0 <= first <= last < signatures must hold.
void CheckQueryRange(int32_t first, int32_t last, int32_t signatures) {
    if (first < 0) Fatal("ERROR: SEARCH_DOC_FIRST value (%d) out of range.\n", first);
    if (last >= signatures)
        Fatal("ERROR: SEARCH_DOC_LAST value (%d) out of range (%d).\n", last, signatures);
    if (first > last)
        Fatal("ERROR: SEARCH_DOC_LAST (%d) lower than SEARCH_DOC_FIRST (%d).\n", last, first);
}

namespace {

// Query records sent to every rank at once: a block's entry lists come back
// to rank 0 before the next block goes out.
constexpr int64_t kQueryBlock = 512;
// Limits a block to 256 MiB; it takes over from kQueryBlock once a record is larger than 524288
// bytes.
constexpr int64_t kMaxBlockBytes = int64_t(1) << 28;

}  // namespace

// All ranks must call this with the same layout and range, as each block is one broadcast. The
// file is read at rank 0 only, and the buffer passed to `block` is reused for the next block.
void ForEachQueryBlock(const SignatureFileLayout& layout, int fd, const char* path, int32_t first,
                       int32_t last,
                       const std::function<void(int32_t, int32_t, const unsigned char*)>& block) {
    const size_t record_size = size_t(layout.record_size);
    const int64_t per_block =
        std::max<int64_t>(1, std::min(kQueryBlock, kMaxBlockBytes / int64_t(record_size)));
    std::vector<unsigned char> queries;
    // The 64-bit counter can step past `last` even near the 32-bit limit. Records 0 to 1299 in
    // blocks of 512 come as 512, 512 and 276.
    for (int64_t q0 = first; q0 <= last; q0 += per_block) {
        const int32_t n = int32_t(std::min<int64_t>(per_block, int64_t(last) - q0 + 1));
        queries.resize(size_t(n) * record_size);
        if (MpiRank() == 0)
            ReadSignatureBytes(fd, path, queries.data(), queries.size(),
                               off_t(layout.header_size) + off_t(q0) * off_t(record_size));
        MpiBroadcast(queries.data(), queries.size());
        block(int32_t(q0), n, queries.data());
    }
}

// Other ranks keep fd -1, so only rank 0 can go on to read names for PrintNeighbours.
NeighbourNames OpenNeighbourNames(const SignatureFileLayout& layout) {
    NeighbourNames names{-1, Config("SIGNATURE-PATH"), layout, {}};
    if (MpiRank() == 0 && (names.fd = open(names.path, O_RDONLY | O_CLOEXEC)) < 0)
        Fatal("Unable to open signature file for reading.\n");
    return names;
}

// The slots are taken by value because their signature numbers are overwritten with positions in
// the small set built here.
void PrintNeighbours(NeighbourNames* names, std::vector<DocsimSlot> slots, int32_t q,
                     const unsigned char* query, int32_t k, const char* tag) {
    const SignatureFileLayout& layout = names->layout;
    const size_t record_size = size_t(layout.record_size);
    // Full-size zeroed records let this buffer serve as a SignatureSet; only the name bytes are
    // filled in, and the result's names point into it.
    names->records.assign(slots.size() * record_size, 0);
    // The printed names come from the file, numbered by slot here.
    for (size_t j = 0; j < slots.size(); ++j) {
        ReadSignatureBytes(
            names->fd, names->path, &names->records[j * record_size],
            size_t(layout.max_name_length),
            off_t(layout.header_size) + off_t(slots[j].signature) * off_t(record_size));
        slots[j].signature = int32_t(j);
    }
    SignatureSet neighbours{};
    neighbours.layout = layout;
    neighbours.count = int32_t(slots.size());
    neighbours.available = neighbours.count;
    neighbours.records = names->records.data();
    SignatureSet query_set{};
    query_set.layout = layout;
    query_set.count = 1;
    query_set.available = 1;
    // The field is not const, but the set is only read below.
    query_set.records = const_cast<unsigned char*>(query);
    DocsimResult result;
    StoreDocsimResult(&result, slots, neighbours, k);
    PrintDocsimResult(stdout, q, DocsimQueryName(query_set, 0), result, k, tag,
                      layout.max_name_length);
}

// Rank 0 alone has a descriptor to close and printed lines to flush.
void CloseNeighbourNames(NeighbourNames* names) {
    if (MpiRank() != 0) return;
    close(names->fd);
    FlushStandardOutput();
}
