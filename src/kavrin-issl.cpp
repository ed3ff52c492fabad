#include "kavrin-issl.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "kavrin-config.h"
#include "kavrin-docname.h"
#include "kavrin-endian.h"
#include "kavrin-file.h"
#include "kavrin-kernel.h"
#include "kavrin-mpi.h"
#include "kavrin-output.h"
#include "kavrin-progress.h"
#include "kavrin-timer.h"
#include "kavrin-workers.h"

namespace {

struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};
template <typename T>
using MallocPtr = std::unique_ptr<T[], FreeDeleter>;

constexpr double MiB = 1048576.0;

// malloc that never returns nullptr for a successful empty request. Large
// blocks (tables, records) are read at random, so they ask for huge pages
// where the system has them, to spare the TLB.
template <typename T>
T* try_alloc(uint64_t count) {
    if (count > SIZE_MAX / sizeof(T)) return nullptr;
    const size_t bytes = size_t(count * sizeof(T));
#ifdef MADV_HUGEPAGE
    constexpr size_t kHugePage = size_t(2) << 20;
    if (bytes >= 2 * kHugePage) {
        void* p = nullptr;
        if (posix_memalign(&p, kHugePage, bytes) != 0) return nullptr;
        madvise(p, bytes, MADV_HUGEPAGE);
        return static_cast<T*>(p);
    }
#endif
    return static_cast<T*>(malloc(bytes ? bytes : 1));
}

// Buffered little-endian writer that reports the first failed write.
struct TableWriter {
    OutputFile* out;
    std::vector<unsigned char> buffer;
    size_t used;
};

void writer_flush(TableWriter* w) {
    if (w->used && fwrite(w->buffer.data(), 1, w->used, w->out->file) != w->used)
        OutputFailed(w->out, errno);
    w->used = 0;
}

inline void writer_put(TableWriter* w, uint32_t v) {
    if (w->used + 4 > w->buffer.size()) writer_flush(w);
    le32_store(w->buffer.data() + w->used, v);
    w->used += 4;
}

// The header fields in file order.
std::array<uint32_t, 6> header_fields(const IsslHeader& h) {
    return {uint32_t(h.slices),     uint32_t(h.compression), uint32_t(h.storage_mode),
            uint32_t(h.signatures), uint32_t(h.slice_width), uint32_t(h.width)};
}

// Continues `crc` over `n` values as the table stores them.
uint32_t crc_le32(uint32_t crc, const uint32_t* values, uint64_t n) {
    unsigned char bytes[4096];
    while (n > 0) {
        const size_t k = size_t(std::min<uint64_t>(n, sizeof bytes / 4));
        for (size_t i = 0; i < k; ++i) le32_store(bytes + 4 * i, values[i]);
        crc = uint32_t(crc32(crc, bytes, uInt(4 * k)));
        values += k;
        n -= k;
    }
    return crc;
}

uint32_t header_crc(const IsslHeader& h) {
    const std::array<uint32_t, 6> fields = header_fields(h);
    return crc_le32(uint32_t(crc32(0L, Z_NULL, 0)), fields.data(), fields.size());
}

[[noreturn]] void too_many_records(const char* path) {
    Fatal("Signature file %s holds more than %d records, too many for an ISSL table\n", path,
          INT32_MAX);
}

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
    set.first = whole * part / parts;
    const int64_t count = whole * (part + 1) / parts - set.first;
    set.count = int32_t(count);
    const uint64_t bytes = uint64_t(count) * uint64_t(set.layout.record_size);
    set.records = try_alloc<unsigned char>(bytes);
    if (!set.records)
        Fatal("Error: unable to allocate memory to store signature file (%.2f MB)\n",
              double(bytes) / MiB);
    if (set.first > 0 &&
        fseeko(sf.file.get(), off_t(set.first) * set.layout.record_size, SEEK_CUR) != 0)
        Fatal("Signature file %s: cannot seek to record %lld\n", path,
              static_cast<long long>(set.first));
    if (fread(set.records, 1, size_t(bytes), sf.file.get()) != size_t(bytes))
        Fatal("Signature file %s: reading its records failed\n", path);
    CloseSignatureFile(&sf);
    return set;
}

void FreeSignatures(SignatureSet* set) {
    free(set->records);
    set->records = nullptr;
    set->count = 0;
}

SliceLayout MakeSliceLayout(int32_t width, int32_t slice_width) {
    SliceLayout s;
    const int64_t count = (int64_t(width) + slice_width - 1) / slice_width;
    s.count = int32_t(count);
    s.begin.resize(size_t(count));
    s.width.resize(size_t(count));
    s.base.resize(size_t(count));
    s.values = 0;
    for (int64_t j = 0; j < count; ++j) {
        const int64_t from = j * width / count, to = (j + 1) * width / count;
        s.begin[size_t(j)] = int32_t(from);
        s.width[size_t(j)] = int32_t(to - from);
        s.base[size_t(j)] = s.values;
        s.values += uint64_t(1) << (to - from);
    }
    return s;
}

int bitcount_compar(const void* a, const void* b) {
    const int x = std::popcount(*static_cast<const uint32_t*>(a));
    const int y = std::popcount(*static_cast<const uint32_t*>(b));
    return (x > y) - (x < y);
}

int clarify_compar(const void* a, const void* b) {
    const int32_t x = static_cast<const DocsimSlot*>(a)->distance;
    const int32_t y = static_cast<const DocsimSlot*>(b)->distance;
    return (x > y) - (x < y);
}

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
        heap[i] = least;
        i = child;
    }
    heap[i] = key;
}

}  // namespace

void SlotSelectionReplace(SlotSelection* sel, int32_t score, int32_t signature) {
    const size_t n = sel->slots.size();
    uint64_t* heap = sel->heap.data();
    if (sel->filled < n) {
        sel->slots[sel->filled++] = DocsimSlot{score, 0, signature};
        if (sel->filled < n) return;
        for (size_t i = 0; i < n; ++i) heap[i] = uint64_t(uint32_t(sel->slots[i].score)) << 32 | i;
        for (size_t i = (n + kHeapArity - 2) / kHeapArity; i-- > 0;) sift_down(heap, n, i, heap[i]);
        return;
    }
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
    for (const DocsimSlot& slot : slots) ++first[size_t(slot.distance) + 1];
    for (size_t d = 1; d < first.size(); ++d) first[d] += first[d - 1];
    result->count = int32_t(k);
    result->scores.resize(k);
    result->distances.resize(k);
    result->signatures.resize(k);
    result->names.resize(k);
    for (const DocsimSlot& slot : slots) {
        const size_t i = first[size_t(slot.distance)]++;
        if (i >= k) continue;
        result->scores[i] = slot.score;
        result->distances[i] = slot.distance;
        result->signatures[i] = slot.signature;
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
        fprintf(out, "%.*s Q0 %.*s %d %d %s %d\n", int(shown_query.size()), shown_query.data(),
                int(shown.size()), shown.data(), i + 1, 1000000 - i, tag,
                result.distances[size_t(i)]);
    }
}

const char* DocsimQueryName(const SignatureSet& set, int32_t record) {
    return ConfigIs("SEARCH-DOC-NAMES", "true")
               ? reinterpret_cast<const char*>(RecordAt(set, record))
               : nullptr;
}

void CheckQueryRange(int32_t first, int32_t last, int32_t signatures) {
    if (first < 0) Fatal("ERROR: SEARCH_DOC_FIRST value (%d) out of range.\n", first);
    if (last >= signatures)
        Fatal("ERROR: SEARCH_DOC_LAST value (%d) out of range (%d).\n", last, signatures);
    if (first > last)
        Fatal("ERROR: SEARCH_DOC_LAST (%d) lower than SEARCH_DOC_FIRST (%d).\n", last, first);
}

// ---------------------------------------------------------------------------
// createisl

namespace {

// The one writer of the table format: header, every count table, then
// every posting list, as little-endian 32-bit values. The caller commits.
void write_issl_table(OutputFile* out, const IsslHeader& h, const uint32_t* counts,
                      uint64_t count_values, const uint32_t* postings, uint64_t posting_values) {
    fprintf(stderr, "Writing %d signatures\n", h.signatures);
    TableWriter writer{out, std::vector<unsigned char>(1 << 16), 0};
    for (uint32_t field : header_fields(h)) writer_put(&writer, field);
    for (uint64_t i = 0; i < count_values; ++i) writer_put(&writer, counts[i]);
    for (uint64_t i = 0; i < posting_values; ++i) writer_put(&writer, postings[i]);
    writer_flush(&writer);
}

// The table's source file: ISL-PATH.source, text lines "key value" naming
// the signature file the table was built from (see kavrin-issl.h).
constexpr const char* SOURCE_MAGIC = "kavrin-issl-source";
constexpr int SOURCE_VERSION = 2;

void write_issl_source(OutputFile* out, const IsslSource& s) {
    const SignatureFileFingerprint& f = s.signatures;
    if (fprintf(out->file, "%s %d\nrecords %lld\nwidth %d\nsize %lld\n", SOURCE_MAGIC,
                SOURCE_VERSION, static_cast<long long>(f.records), f.width,
                static_cast<long long>(f.size)) < 0 ||
        fprintf(out->file,
                "header-crc32 %08x\nfirst-record-crc32 %08x\nlast-record-crc32 %08x\n"
                "table-crc32 %08x\n",
                f.header_crc, f.first_record_crc, f.last_record_crc, s.table_crc) < 0 ||
        (s.ranged && fprintf(out->file, "range %lld %lld\n", static_cast<long long>(s.first),
                             static_cast<long long>(s.count)) < 0))
        OutputFailed(out, errno);
}

}  // namespace

void RunCreateISL() {
    const int32_t slice_width = ConfigInt("ISL_SLICEWIDTH", 16);
    if (slice_width < 1 || slice_width > ISSL_MAX_SLICE_WIDTH)
        Fatal("Error: slice widths outside of the range 1-%d are currently not supported.\n",
              ISSL_MAX_SLICE_WIDTH);
    const char* sig_path = Config("SIGNATURE-PATH");
    SignatureFile in;
    if (!OpenSignatureFile(&in, sig_path))
        FatalCannotOpen("Failed to open signature file.", "SIGNATURE-PATH", sig_path);
    const SignatureFileLayout layout = in.layout;
    // Refused before the slice layout and the record buffer are sized by it.
    if (layout.width > ISSL_MAX_WIDTH)
        Fatal("Signature file %s: signature width %d is above the %d bits an ISSL table serves\n",
              sig_path, layout.width, ISSL_MAX_WIDTH);
    // The table numbers signatures with 32 bits: a file with more records is
    // refused before the passes over it, not after the first.
    if (in.records > INT32_MAX) too_many_records(sig_path);
    // Under several MPI ranks each rank builds the table of its range of
    // the records, the range the other distributed modes give it.
    const int64_t first = in.records * MpiRank() / MpiSize();
    const int32_t signatures = int32_t(in.records * (MpiRank() + 1) / MpiSize() - first);
    const SignatureFileFingerprint source = FingerprintSignatureFile(in);
    auto seek_range = [&]() {
        if (first > 0 && fseeko(in.file.get(), off_t(first) * layout.record_size, SEEK_CUR) != 0)
            Fatal("Signature file %s: cannot seek to record %lld\n", sig_path,
                  static_cast<long long>(first));
    };
    // The table and its source file are started before the passes, so that
    // a path that cannot be written fails at once; each replaces the old
    // file only when complete.
    const char* isl_path = Config("ISL-PATH");
    if (!isl_path) Fatal("ISL-PATH unspecified\n");
    const std::string table_path = IsslRankPath(isl_path, MpiRank(), MpiSize());
    OutputFile* out = OutputOpen("ISL-PATH", table_path.c_str(), "ISSL table");
    OutputFile* source_out = OutputOpen("ISL-PATH", IsslSourcePath(table_path.c_str()).c_str(),
                                        "ISSL table source file");
    const SliceLayout slices = MakeSliceLayout(layout.width, slice_width);
    const size_t s_count = size_t(slices.count);

    Timer timer;
    timer_start(&timer);

    MallocPtr<uint32_t> counts(try_alloc<uint32_t>(slices.values));
    if (!counts)
        Fatal("Ran out of memory generating ISSL table.\nMemory required for table: %.2f MB\n",
              double(slices.values) * 4 / MiB);
    std::fill_n(counts.get(), slices.values, 0u);
    seek_range();

    std::vector<unsigned char> record(size_t(layout.record_size));
    const unsigned char* bits = record.data() + layout.bits_offset;
    auto next_record = [&]() {
        if (fread(record.data(), 1, record.size(), in.file.get()) != record.size())
            Fatal("Signature file %s changed while it was being read\n", sig_path);
    };

    ProgressBegin("createisl first pass", "signatures", signatures);
    for (int32_t r = 0; r < signatures; ++r) {
        next_record();
        for (size_t j = 0; j < s_count; ++j)
            ++counts[slices.base[j] + SliceValue(bits, slices.begin[j], slices.width[j])];
        ProgressAdd(1);
    }
    ProgressEnd();
    fprintf(stderr, "ISSL table generation: first pass - %.2fms\n", timer_tick(&timer));

    // Lists in file order; the counts then serve as fill positions.
    const uint64_t postings_size = uint64_t(slices.count) * uint64_t(signatures);
    MallocPtr<uint64_t> starts(try_alloc<uint64_t>(slices.values));
    MallocPtr<uint32_t> postings(try_alloc<uint32_t>(postings_size));
    if (!starts || !postings)
        Fatal("Ran out of memory generating ISSL table.\nMemory required for table: %.2f MB\n",
              double(postings_size) * 4 / MiB);
    uint64_t offset = 0;
    for (uint64_t i = 0; i < slices.values; ++i) {
        starts[i] = offset;
        offset += counts[i];
        counts[i] = 0;
    }

    RewindSignatureFile(&in);
    seek_range();
    ProgressBegin("createisl second pass", "signatures", signatures);
    for (int32_t r = 0; r < signatures; ++r) {
        next_record();
        for (size_t j = 0; j < s_count; ++j) {
            const uint64_t v = slices.base[j] + SliceValue(bits, slices.begin[j], slices.width[j]);
            postings[starts[v] + counts[v]++] = uint32_t(r);
        }
        ProgressAdd(1);
    }
    ProgressEnd();
    fprintf(stderr, "ISSL table generation: second pass - %.2fms\n", timer_tick(&timer));
    CloseSignatureFile(&in);

    const IsslHeader header{slices.count, ISSL_COMPRESSION_NONE, ISSL_STORAGE_MODE,
                            signatures,   slice_width,           layout.width};
    // The counts are whole again after the second pass. A run stopped after
    // the table is replaced keeps the old source file, which names another
    // table: docsim refuses the pair.
    const IsslSource written{source, IsslTableCrc(header, counts.get(), slices.values),
                             MpiParallel(), first, signatures};
    write_issl_table(out, header, counts.get(), slices.values, postings.get(), postings_size);
    write_issl_source(source_out, written);
    // No rank replaces its table before every rank has written its own: a
    // rank that failed has ended them all, and the previous tables stay.
    MpiBarrier();
    OutputCommit(out);
    OutputCommit(source_out);
    fprintf(stderr, "ISSL table generation: writing - %.2fms\n", timer_tick(&timer));
    fprintf(stderr, "ISSL table generation: total time - %.2fms\n", get_total_time(&timer));
}

// ---------------------------------------------------------------------------
// docsim

namespace {

// The loaded table. Every slice's lists hold exactly M numbers, so slice j's
// lists occupy postings[j * M, (j + 1) * M) and list (j, v) is the part from
// slice j's start v to start v + 1; starts are offsets within the slice,
// 32 bits each, with one extra entry closing every slice.
struct IsslTable {
    IsslHeader header;
    uint32_t crc;  // of the header and count tables, as IsslTableCrc
    SliceLayout slices;
    MallocPtr<uint32_t> starts;  // slice j's 2^w(j) + 1 starts begin at base_j + j
    MallocPtr<uint32_t> postings;
};

// Reads and checks the table's header, refusing a file too short for the
// counts and lists it announces before they decide how much memory to take.
IsslHeader read_issl_header(FILE* file, const char* path) {
    IsslHeader h;
    int32_t* fields[] = {&h.slices,     &h.compression, &h.storage_mode,
                         &h.signatures, &h.slice_width, &h.width};
    for (int32_t* field : fields)
        if (!le32_read(file, field)) Fatal("ISSL table %s is truncated\n", path);
    if (h.compression != ISSL_COMPRESSION_NONE)
        Fatal("Error: compression of ISSL table not supported.\n");
    if (h.storage_mode != ISSL_STORAGE_MODE)
        Fatal("Error: storage modes other than 2 not supported.\n");
    if (h.slice_width < 1 || h.slice_width > ISSL_MAX_SLICE_WIDTH || h.width < 1 ||
        h.signatures < 0 ||
        int64_t(h.slices) != (int64_t(h.width) + h.slice_width - 1) / h.slice_width)
        Fatal(
            "ISSL table %s is damaged: %d slices of width %d do not cut %d bits (%d signatures)\n",
            path, h.slices, h.slice_width, h.width, h.signatures);
    if (h.width > ISSL_MAX_WIDTH)
        Fatal("ISSL table %s: signature width %d is above the %d bits docsim supports\n", path,
              h.width, ISSL_MAX_WIDTH);
    struct stat st;
    if (fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode) &&
        uint64_t(st.st_size) < IsslTableBytes(h))
        Fatal("ISSL table %s is truncated\n", path);
    return h;
}

// Reads slice j's 2^w(j) list lengths into `counts`, which must add up to
// the table's signature count.
void read_slice_counts(FILE* file, const char* path, const IsslHeader& h, const SliceLayout& sl,
                       int32_t j, uint32_t* counts) {
    const uint64_t n = uint64_t(1) << sl.width[size_t(j)];
    if (!le32_read_block(file, counts, size_t(n))) Fatal("ISSL table %s is truncated\n", path);
    uint64_t sum = 0;
    for (uint64_t v = 0; v < n; ++v) sum += counts[v];
    if (sum != uint64_t(h.signatures))
        Fatal("ISSL table %s is damaged: the counts of slice %d add up to %llu, not %d\n", path, j,
              static_cast<unsigned long long>(sum), h.signatures);
}

FilePtr open_issl_table(const char* path) {
    FilePtr file(path ? OpenWithoutBlocking(path) : nullptr);
    if (!file) FatalCannotOpen("Unable to open ISSL table for reading.", "ISL-PATH", path);
    struct stat st;
    if (fstat(fileno(file.get()), &st) != 0 || !S_ISREG(st.st_mode))
        Fatal(
            "ISL-PATH %s is not a regular file (a device, FIFO or directory): name a table "
            "written by createisl\n",
            path);
    return file;
}

// The one reader of the table format, checking it against itself as it
// goes: sizes, counts and signature numbers.
void read_issl_table(IsslTable* table, const char* path) {
    const FilePtr owner = open_issl_table(path);
    FILE* file = owner.get();
    table->header = read_issl_header(file, path);
    const IsslHeader& h = table->header;
    table->slices = MakeSliceLayout(h.width, h.slice_width);
    const SliceLayout& sl = table->slices;

    table->starts.reset(try_alloc<uint32_t>(sl.values + uint64_t(sl.count)));
    if (!table->starts)
        Fatal("Error: unable to allocate memory for ISSL counts array (%.2f MB)\n",
              double(sl.values) * 4 / MiB);
    // Each slice's counts are read into its starts and summed into offsets.
    table->crc = header_crc(h);
    for (int32_t j = 0; j < sl.count; ++j) {
        const uint64_t n = uint64_t(1) << sl.width[size_t(j)];
        uint32_t* starts = table->starts.get() + sl.base[size_t(j)] + uint64_t(j);
        read_slice_counts(file, path, h, sl, j, starts);
        table->crc = crc_le32(table->crc, starts, n);
        uint32_t offset = 0;
        for (uint64_t v = 0; v < n; ++v) {
            const uint32_t count = starts[v];
            starts[v] = offset;
            offset += count;
        }
        starts[n] = offset;
    }

    const uint64_t postings = uint64_t(h.slices) * uint64_t(h.signatures);
    table->postings.reset(try_alloc<uint32_t>(postings));
    if (!table->postings)
        Fatal("Error: unable to allocate memory for ISSL table (%.2f MB)\n",
              double(postings) * 4 / MiB);
    if (!le32_read_block(file, table->postings.get(), size_t(postings)))
        Fatal("ISSL table %s is truncated\n", path);
    for (uint64_t i = 0; i < postings; ++i)
        if (table->postings[i] >= uint32_t(h.signatures))
            Fatal("ISSL table %s is damaged: signature number %u out of range (%d signatures)\n",
                  path, table->postings[i], h.signatures);
    if (fgetc(file) != EOF)
        Fatal("ISSL table %s is damaged: data follows the posting lists\n", path);
}

}  // namespace

uint64_t IsslTableBytes(const IsslHeader& h) {
    const SliceLayout sl = MakeSliceLayout(h.width, h.slice_width);
    return ISSL_HEADER_BYTES + 4 * (sl.values + uint64_t(h.slices) * uint64_t(h.signatures));
}

// Beside the file, not beside a link to it.
std::string IsslSourcePath(const char* isl_path) { return OutputFinalPath(isl_path) + ".source"; }

std::string IsslRankPath(const char* isl_path, int32_t rank, int32_t ranks) {
    if (ranks == 1) return isl_path;
    return std::string(isl_path) + ".rank-" + std::to_string(rank) + "-of-" + std::to_string(ranks);
}

void ReadIsslListSizes(const char* path, IsslHeader* header, std::vector<uint32_t>* sizes) {
    const FilePtr owner = open_issl_table(path);
    FILE* file = owner.get();
    *header = read_issl_header(file, path);
    const SliceLayout sl = MakeSliceLayout(header->width, header->slice_width);
    sizes->assign(size_t(sl.values), 0);
    for (int32_t j = 0; j < sl.count; ++j)
        read_slice_counts(file, path, *header, sl, j, sizes->data() + sl.base[size_t(j)]);
}

uint32_t IsslTableCrc(const IsslHeader& h, const uint32_t* counts, uint64_t values) {
    return crc_le32(header_crc(h), counts, values);
}

bool ReadIsslSource(const char* isl_path, IsslSource* s) {
    const std::string path = IsslSourcePath(isl_path);
    FILE* in = OpenWithoutBlocking(path.c_str());
    if (!in) {
        if (errno == ENOENT) return false;
        Fatal("Cannot read ISSL table source file %s: %s\n", path.c_str(), strerror(errno));
    }
    char magic[32] = {0};
    int version = 0;
    long long records = -1, size = -1;
    int width = -1;
    unsigned header = 0, first = 0, last = 0, table = 0;
    const int got =
        fscanf(in,
               "%31s %d records %lld width %d size %lld header-crc32 %8x "
               "first-record-crc32 %8x last-record-crc32 %8x table-crc32 %8x",
               magic, &version, &records, &width, &size, &header, &first, &last, &table);
    long long range_first = 0, range_count = 0;
    const int ranged = got == 9 ? fscanf(in, " range %lld %lld", &range_first, &range_count) : 0;
    fclose(in);
    if (got != 9 || strcmp(magic, SOURCE_MAGIC) != 0 || version != SOURCE_VERSION ||
        (ranged > 0 && (ranged != 2 || range_first < 0 || range_count < 0 ||
                        range_first + range_count > records)))
        Fatal("ISSL table source file %s is damaged or of another version: run createisl again\n",
              path.c_str());
    *s = IsslSource{{records, width, size, header, first, last},
                    table,
                    ranged == 2,
                    ranged == 2 ? range_first : 0,
                    ranged == 2 ? range_count : records};
    return true;
}

// Refuses a table whose source file was written with another table, or
// names another signature file or another version of this one; a table
// without one is used, with a warning.
void CheckIsslSource(const char* isl_path, const IsslHeader& h, uint32_t table_crc,
                     const char* sig_path, const SignatureFileFingerprint& now, int64_t first) {
    const std::string path = IsslSourcePath(isl_path);
    IsslSource source;
    if (!ReadIsslSource(isl_path, &source)) {
        fprintf(stderr,
                "Warning: ISSL table %s has no source file %s, so it cannot be checked against "
                "signature file %s; run createisl again to add one\n",
                isl_path, path.c_str(), sig_path);
        return;
    }
    const SignatureFileFingerprint& built = source.signatures;
    if (source.count != h.signatures || built.width != h.width)
        Fatal(
            "ISSL table %s does not match its source file %s (the table holds %d signatures of %d "
            "bits, the source file names %lld of %d): run createisl again\n",
            isl_path, path.c_str(), h.signatures, h.width, static_cast<long long>(source.count),
            built.width);
    if (source.first != first)
        Fatal(
            "ISSL table %s covers the records from %lld on, not from %lld as this rank's range "
            "does (it was built with another number of ranks): run createisl again with as many "
            "ranks as docsim\n",
            isl_path, static_cast<long long>(source.first), static_cast<long long>(first));
    if (source.table_crc != table_crc)
        Fatal(
            "ISSL table %s does not match its source file %s (the source file was written with "
            "another table; createisl may have been stopped between the two): run createisl "
            "again\n",
            isl_path, path.c_str());
    if (const char* differs = FingerprintDifference(built, now))
        Fatal(
            "ISSL table %s was built from another signature file than %s, or from an older version "
            "of it (built from %lld records of %d bits, %lld bytes; now %lld records of %d bits, "
            "%lld bytes; the %s differs): run createisl again\n",
            isl_path, sig_path, static_cast<long long>(built.records), built.width,
            static_cast<long long>(built.size), static_cast<long long>(now.records), now.width,
            static_cast<long long>(now.size), differs);
}

namespace {

void free_thread_state(DocsimThreadState* state) {
    free(state->scores);
    free(state->candidates);
    FreeDocsimBlockScratch(state->block);
}

// Adds the list's agreeing bits to the score of each of its records; a
// record met for the first time becomes the next candidate. Returns the
// new candidate count.
inline int32_t score_list(const DocsimList& list, uint16_t* scores, uint32_t* candidates,
                          int32_t count) {
    const uint16_t agree = uint16_t(list.agree);
    for (const uint32_t* p = list.begin; p != list.end; ++p) {
        const uint32_t d = *p;
        if (scores[d] == 0) candidates[count++] = d;
        scores[d] = uint16_t(scores[d] + agree);
    }
    return count;
}

}  // namespace

int64_t ProbeCount(int32_t slice_width, int32_t radius) {
    int64_t total = 0, binomial = 1;  // C(sw, k)
    for (int32_t k = 0; k <= std::min(radius, slice_width); ++k) {
        total += binomial;
        binomial = binomial * (slice_width - k) / (k + 1);
    }
    return total;
}

std::vector<uint32_t> MakeProbeMasks(int32_t slice_width, int32_t radius) {
    std::vector<uint32_t> masks;
    masks.reserve(size_t(ProbeCount(slice_width, radius)));
    const uint32_t values = uint32_t(1) << slice_width;
    for (uint32_t m = 0; m < values; ++m)
        if (std::popcount(m) <= radius) masks.push_back(m);
    std::stable_sort(masks.begin(), masks.end(),
                     [](uint32_t a, uint32_t b) { return bitcount_compar(&a, &b) < 0; });
    return masks;
}

#if defined(__GNUC__)
#define KAVRIN_PREFETCH(address) __builtin_prefetch(address)
#else
#define KAVRIN_PREFETCH(address) ((void)0)
#endif

namespace {

// Candidate generation is a pipeline over the query's probes, so that the
// table's cache misses overlap: the list starts of the probe kStartsAhead
// on are fetched while a probe's starts are read and its list's head is
// fetched, and a list is scored kListsAhead lists after it was found.
// Shallower, the misses wait on each other; deeper, the fetches outrun
// what the core keeps in flight.
constexpr size_t kStartsAhead = 24;
constexpr size_t kListsAhead = 16;
static_assert(kStartsAhead < DocsimProbeRing && kListsAhead < DocsimListRing);

// Candidates whose scores are fetched ahead of the selection reading them.
constexpr int32_t kScoresAhead = 16;

// Walks the probes of one query in scoring order: slice by slice, each
// slice's masks by number of 1 bits. Masks reaching past a narrow slice,
// and the one flipping all of its bits, add nothing to any score and are
// passed over.
struct ProbeCursor {
    const DocsimJob* job;
    const unsigned char* query;
    int64_t masks;   // masks per slice
    int32_t slice;   // the current slice, -1 before the first
    int64_t mask;    // the next mask of the slice
    uint32_t value;  // the query's value of the slice
    int32_t width;
};

ProbeCursor start_probes(const DocsimJob& job, const unsigned char* query) {
    const int64_t masks = std::min(job.p1, job.p2);
    return ProbeCursor{&job, query, masks, -1, masks, 0, 0};
}

// The next probe into *p; false after the last.
inline bool next_probe(ProbeCursor* c, DocsimProbe* p) {
    const SliceLayout& sl = *c->job->slices;
    for (;;) {
        while (c->mask == c->masks) {
            if (c->slice + 1 == sl.count) return false;
            ++c->slice;
            c->mask = 0;
            c->width = sl.width[size_t(c->slice)];
            c->value = SliceValue(c->query, sl.begin[size_t(c->slice)], c->width);
        }
        const int64_t m = c->mask++;
        const uint32_t v = c->value ^ c->job->masks[m];
        const int32_t agree = c->width - c->job->mask_bits[m];
        if (v < uint32_t(1) << c->width && agree > 0) {
            *p = DocsimProbe{v, uint16_t(c->slice), uint16_t(agree)};
            return true;
        }
    }
}

inline uintptr_t line_of(const void* p) { return reinterpret_cast<uintptr_t>(p) >> 6; }

inline const uint32_t* probe_starts(const DocsimJob& job, const DocsimProbe& p) {
    return job.slice_starts[p.slice] + p.value;
}

// Takes the next probe into the ring and fetches its list starts.
inline bool fetch_probe(ProbeCursor* c, DocsimProbe* ring, size_t* taken) {
    DocsimProbe& p = ring[*taken % DocsimProbeRing];
    if (!next_probe(c, &p)) return false;
    ++*taken;
    const uint32_t* starts = probe_starts(*c->job, p);
    KAVRIN_PREFETCH(starts);
    // The closing start may sit on the next line.
    if (line_of(starts) != line_of(starts + 1)) KAVRIN_PREFETCH(starts + 1);
    return true;
}

// Scores every list of the probes of `query`; the candidates are left in
// state->candidates[0, state->count).
void score_probes(const DocsimJob& job, const unsigned char* query, DocsimThreadState* state) {
    const uint64_t records = uint64_t(job.header.signatures);
    DocsimProbe* probes = state->probes;
    DocsimList* lists = state->lists;
    uint16_t* scores = state->scores;
    uint32_t* candidates = state->candidates;
    int32_t count = 0;
    ProbeCursor cursor = start_probes(job, query);
    size_t taken = 0, found = 0, scored = 0;
    while (taken < kStartsAhead && fetch_probe(&cursor, probes, &taken)) {
    }
    for (size_t i = 0; i < taken; ++i) {
        fetch_probe(&cursor, probes, &taken);
        const DocsimProbe& p = probes[i % DocsimProbeRing];
        const uint32_t* starts = probe_starts(job, p);
        const uint32_t from = starts[0], to = starts[1];
        if (from == to) continue;
        const uint32_t* list = job.postings + p.slice * records;
        KAVRIN_PREFETCH(list + from);
        // A short list may still end on the next line.
        if (line_of(list + from) != line_of(list + to - 1)) KAVRIN_PREFETCH(list + to - 1);
        lists[found++ % DocsimListRing] = DocsimList{list + from, list + to, p.agree};
        if (found - scored > kListsAhead)
            count = score_list(lists[scored++ % DocsimListRing], scores, candidates, count);
    }
    while (scored < found)
        count = score_list(lists[scored++ % DocsimListRing], scores, candidates, count);
    state->count = count;
}

}  // namespace

void* Throughput_Job(void* job_ptr, void* state_ptr) {
    DocsimJob* job = static_cast<DocsimJob*>(job_ptr);
    DocsimThreadState* state = static_cast<DocsimThreadState*>(state_ptr);
    const SignatureSet& set = *job->signatures;
    const int32_t width = job->header.width;
    uint16_t* scores = state->scores;
    const HammingKernel kernel = ChooseKernel(width);
    KernelQuery kernel_query;
    std::vector<const unsigned char*> rerank;
    std::vector<int32_t> distances;

    job->results.resize(size_t(std::max(job->end - job->first, 0)));
    for (int32_t q = job->first; q < job->end; ++q) {
        const unsigned char* query =
            (job->queries ? job->queries + size_t(q - job->first) * size_t(set.layout.record_size)
                          : RecordAt(set, q)) +
            set.layout.bits_offset;
        score_probes(*job, query, state);

        // The slot rule over the candidates in order of discovery, which
        // also clears their scores for the next query.
        SlotSelection& sel = state->selection;
        const uint32_t* candidates = state->candidates;
        const int32_t count = state->count;
        SlotSelectionReset(&sel, std::min(count, std::max(job->rerank, 0)));
        for (int32_t i = 0; i < count; ++i) {
            if (i + kScoresAhead < count) KAVRIN_PREFETCH(scores + candidates[i + kScoresAhead]);
            const uint32_t d = candidates[i];
            SlotSelectionOffer(&sel, scores[d], int32_t(d));
            scores[d] = 0;
        }
        state->count = 0;

        rerank.resize(sel.slots.size());
        for (size_t i = 0; i < sel.slots.size(); ++i)
            rerank[i] = RecordAt(set, sel.slots[i].signature) + set.layout.bits_offset;
        distances.resize(sel.slots.size());
        SetKernelQuery(&kernel_query, width, query, nullptr);
        kernel.gathered(kernel_query, rerank.data(), rerank.size(), distances.data());
        for (size_t i = 0; i < sel.slots.size(); ++i) sel.slots[i].distance = distances[i];
        StoreDocsimResult(&job->results[size_t(q - job->first)], sel.slots, set, job->topk);
        ProgressAdd(1);
    }
    return nullptr;
}

void RunSearchISLTurbo() {
    // Under several MPI ranks each rank searches the table of its range of
    // the records, which createisl built under as many ranks.
    const bool ranked = MpiParallel();
    const char* isl_key = Config("ISL-PATH");
    const std::string table_path = isl_key ? IsslRankPath(isl_key, MpiRank(), MpiSize()) : "";
    const char* isl_path = isl_key ? table_path.c_str() : nullptr;
    IsslTable table;
    read_issl_table(&table, isl_path);
    const IsslHeader& h = table.header;

    const char* sig_path = Config("SIGNATURE-PATH");
    SignatureSet set = ranked ? LoadSignatures(sig_path, INT64_MAX, MpiRank(), MpiSize())
                              : LoadSignatures(sig_path, h.signatures);
    CheckIsslSource(isl_path, h, table.crc, sig_path, set.fingerprint, set.first);
    if (set.layout.width != h.width)
        Fatal("ISSL table %s (width %d) does not belong to signature file %s (width %d)\n",
              isl_path, h.width, sig_path, set.layout.width);
    if (ranked && set.count != h.signatures)
        Fatal(
            "ISSL table %s holds %d signatures, not the %d of this rank's range of signature "
            "file %s: run createisl again with as many ranks as docsim\n",
            isl_path, h.signatures, set.count, sig_path);
    if (set.count < h.signatures)
        Fatal("Signature file %s holds %d records, fewer than the %d of ISSL table %s\n", sig_path,
              set.count, h.signatures, isl_path);
    // The records every query is answered from; queries are numbered in the file.
    const int32_t records =
        ranked ? int32_t(std::min<int64_t>(set.available, INT32_MAX)) : h.signatures;

    const int32_t max_dist = ConfigInt("ISL-MAX-DIST", 3);
    const int32_t max_dist_nonew = ConfigInt("ISL-MAX-DIST-NONEW", 1);
    const std::vector<uint32_t> masks =
        MakeProbeMasks(h.slice_width, std::min(max_dist, max_dist_nonew));
    std::vector<int32_t> mask_bits(masks.size());
    for (size_t i = 0; i < masks.size(); ++i) mask_bits[i] = std::popcount(masks[i]);

    const int32_t asked_threads = ConfigInt("SEARCH-DOC-THREADS", 1);
    if (asked_threads < 1)
        Fatal("SEARCH-DOC-THREADS must be at least 1 (it is %d)\n", asked_threads);
    CheckThreadCap("SEARCH-DOC-THREADS", asked_threads);
    const int32_t job_count =
        ConfigInt("SEARCH-DOC-JOBS", asked_threads > 1 ? 10 * asked_threads : 1);
    if (job_count < 1) Fatal("SEARCH-DOC-JOBS must be at least 1 (it is %d)\n", job_count);
    const int32_t first = ConfigInt("SEARCH-DOC-FIRST", 0);
    const int32_t last = ConfigInt("SEARCH-DOC-LAST", records - 1);
    CheckQueryRange(first, last, records);
    // No more neighbours than records, no more jobs than queries and no more
    // threads than jobs: the surplus would only be allocated, never used.
    const int32_t topk = std::min(ConfigInt("SEARCH-DOC-TOPK", 10), records);
    const int32_t kept = std::min(topk, h.signatures);  // neighbours from this table
    const int32_t rerank = std::max(ConfigInt("SEARCH-DOC-RERANK", 10), kept);

    // The block order breaks ties by record number; the default keeps the
    // order of discovery.
    const bool blocked = ConfigIs("SEARCH-DOC-ORDER", "block");
    if (blocked && h.signatures > DOCSIM_BLOCK_MAX_RECORDS)
        Fatal(
            "SEARCH-DOC-ORDER block serves tables of at most %lld signatures; ISSL table %s holds "
            "%d: use SEARCH-DOC-ORDER discovery\n",
            static_cast<long long>(DOCSIM_BLOCK_MAX_RECORDS), isl_path, h.signatures);

    const int64_t n = int64_t(last) - first + 1;
    const int32_t threads =
        int32_t(std::min<int64_t>(asked_threads, std::min<int64_t>(job_count, n)));
    std::vector<const uint32_t*> slice_starts(size_t(table.slices.count));
    for (int32_t j = 0; j < table.slices.count; ++j)
        slice_starts[size_t(j)] = table.starts.get() + table.slices.base[size_t(j)] + uint64_t(j);

    std::vector<DocsimThreadState> states(static_cast<size_t>(threads));
    std::vector<void*> state_ptrs(static_cast<size_t>(threads));
    for (int32_t t = 0; t < threads; ++t) {
        DocsimThreadState& s = states[size_t(t)];
        s.scores = static_cast<uint16_t*>(calloc(size_t(h.signatures) + 1, sizeof(uint16_t)));
        s.candidates = try_alloc<uint32_t>(uint64_t(h.signatures) + 1);
        s.count = 0;
        if (blocked) s.block = NewDocsimBlockScratch(h.signatures);
        if (!s.scores || !s.candidates)
            Fatal("Error: unable to allocate memory for %d docsim thread states (%.2f MB)\n",
                  threads, double(h.signatures) * 6 * threads / MiB);
        state_ptrs[size_t(t)] = &s;
    }

    // Answers the `count` queries from q0 on (their records at `queries`, or
    // null: records of `set`) with the jobs' threads.
    auto answer = [&](int32_t q0, int32_t count, const unsigned char* queries) {
        const int32_t jobs_run = std::min(job_count, count);
        std::vector<DocsimJob> jobs(static_cast<size_t>(jobs_run));
        std::vector<void*> job_ptrs(static_cast<size_t>(jobs_run));
        for (int32_t i = 0; i < jobs_run; ++i) {
            DocsimJob& job = jobs[size_t(i)];
            const int32_t from = int32_t(int64_t(i) * count / jobs_run);
            job.layout = set.layout;
            job.header = h;
            job.signatures = &set;
            job.queries =
                queries ? queries + size_t(from) * size_t(set.layout.record_size) : nullptr;
            job.first = q0 + from;
            job.end = q0 + int32_t(int64_t(i + 1) * count / jobs_run);
            job.slices = &table.slices;
            job.slice_starts = slice_starts.data();
            job.postings = table.postings.get();
            job.masks = masks.data();
            job.mask_bits = mask_bits.data();
            job.p1 = ProbeCount(h.slice_width, max_dist);
            job.p2 = ProbeCount(h.slice_width, max_dist_nonew);
            job.rerank = rerank;
            job.topk = kept;
            job_ptrs[size_t(i)] = &job;
        }
        DivideWorkTP(job_ptrs.data(), state_ptrs.data(),
                     blocked ? BlockedDocsimJob : Throughput_Job, jobs_run,
                     std::min(threads, jobs_run));
        // Throughput_Job counts each query as it is answered; the block order all at once.
        if (blocked) ProgressAdd(count);
        std::vector<DocsimResult> results;
        results.reserve(size_t(count));
        for (DocsimJob& job : jobs)
            for (DocsimResult& r : job.results) results.push_back(std::move(r));
        return results;
    };

    Timer timer;
    timer_start(&timer);
    ProgressBegin("docsim", "queries", n);
    if (ranked) {
        MpiDocsim(set, first, last, topk, answer);
        ProgressEnd();
    } else {
        const std::vector<DocsimResult> results = answer(first, int32_t(n), nullptr);
        ProgressEnd();
        for (int32_t q = first; q <= last; ++q)
            PrintDocsimResult(stdout, q, DocsimQueryName(set, q), results[size_t(q - first)], topk,
                              "Kavrin-ISSL", set.layout.max_name_length);
        FlushStandardOutput();
    }
    if (MpiRank() == 0) fprintf(stderr, "search time %.2fms\n", timer_tick(&timer));

    for (DocsimThreadState& s : states) free_thread_state(&s);
    FreeSignatures(&set);
}

void ExperimentalRerankTopFile() { fputs("Unimplemented.\n", stderr); }
