/*
 * Builds, writes, reads and checks ISSL tables, which cut each signature into slices and keep, for
 * every value a slice can take, the list of signatures having that value. RunCreateISL makes two
 * passes over the signature records, one to count the lists and one to fill them, then writes the
 * table and a text source file naming what it was built from. ReadIsslTable and ReadIsslListSizes
 * share the header and count checks; the first loads everything, the second keeps only list sizes.
 * CheckIsslSource ties a loaded table back to its source file and the signature file in use.
 * Writer, readers and CRCs depend on one order: header, counts slice by slice, then posting lists,
 * all as little-endian 32-bit values.
 */
#include "kavrin-issl.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "kavrin-config.h"
#include "kavrin-endian.h"
#include "kavrin-file.h"
#include "kavrin-hugepages.h"
#include "kavrin-mpi.h"
#include "kavrin-output.h"
#include "kavrin-progress.h"
#include "kavrin-timer.h"

namespace {

constexpr double MiB = 1048576.0;

// Buffered little-endian writer that reports the first failed write.
struct TableWriter {
    OutputFile* out;
    std::vector<unsigned char> buffer;
    // Bytes waiting in the buffer; they reach the file only through writer_flush, so the last
    // flush must come after the last put.
    size_t used;
};

void writer_flush(TableWriter* w) {
    // An empty buffer writes nothing, and a short write ends in OutputFailed with the errno that
    // fwrite left.
    if (w->used && fwrite(w->buffer.data(), 1, w->used, w->out->file) != w->used)
        OutputFailed(w->out, errno);
    w->used = 0;
}

inline void writer_put(TableWriter* w, uint32_t v) {
    // Flushes before a value that would not fit, so a value is never split. The buffer must hold
    // at least 4 bytes; the 65536 used here take 16384 values per write.
    if (w->used + 4 > w->buffer.size()) writer_flush(w);
    le32_store(w->buffer.data() + w->used, v);
    w->used += 4;
}

// The header fields in file order.
std::array<uint32_t, 6> header_fields(const IsslHeader& h) {
    // The writer and header_crc both take this order, and read_issl_header lists the same fields
    // by hand: a change here must be made there too.
    return {uint32_t(h.slices),     uint32_t(h.compression), uint32_t(h.storage_mode),
            uint32_t(h.signatures), uint32_t(h.slice_width), uint32_t(h.width)};
}

// Continues `crc` over `n` values as the table stores them.
uint32_t crc_le32(uint32_t crc, const uint32_t* values, uint64_t n) {
    // The CRC runs over the stored bytes rather than the values in memory, so it does not depend
    // on the byte order of the machine. CRC-32 can be continued, so the pieces give the same
    // result as one run: 2500 values go in as 1024, 1024 and 452.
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
    // With a null buffer crc32 returns its starting value, from which the six header fields are
    // then taken.
    return crc_le32(uint32_t(crc32(0L, Z_NULL, 0)), fields.data(), fields.size());
}

[[noreturn]] void too_many_records(const char* path) {
    Fatal("Signature file %s holds more than %d records, too many for an ISSL table\n", path,
          INT32_MAX);
}

}  // namespace

// Cuts `width` bits into the fewest slices of at most `slice_width` bits and makes their widths
// differ by one at most. For 100 bits and slice width 16 there are 7 slices, beginning at 0, 14,
// 28, 42, 57, 71 and 85, with widths 14, 14, 14, 15, 14, 14 and 15. Both arguments must be at
// least 1. Creation and reading both derive the layout here, so a change in the rounding would
// make existing tables unreadable.
SliceLayout MakeSliceLayout(int32_t width, int32_t slice_width) {
    SliceLayout s;
    // Rounds up, so a remainder gets a slice of its own; the 64-bit sum cannot overflow for 32-bit
    // arguments.
    const int64_t count = (int64_t(width) + slice_width - 1) / slice_width;
    s.count = int32_t(count);
    s.begin.resize(size_t(count));
    s.width.resize(size_t(count));
    s.base.resize(size_t(count));
    s.values = 0;
    for (int64_t j = 0; j < count; ++j) {
        // Each slice ends where the next one begins, so no bit is skipped or used twice, and the
        // last ends exactly at `width`.
        const int64_t from = j * width / count, to = (j + 1) * width / count;
        s.begin[size_t(j)] = int32_t(from);
        s.width[size_t(j)] = int32_t(to - from);
        // The index of the slice's first list in an array holding the lists of all slices one
        // after the other. In the 100-bit example slice 1 begins at 16384, slice 4 at 81920, and
        // `values` ends at 147456.
        s.base[size_t(j)] = s.values;
        s.values += uint64_t(1) << (to - from);
    }
    return s;
}

// A comparator in the form qsort takes, ordering 32-bit values by how many bits are set, not by
// size: 8 (one bit) comes before 7 (three bits). Values with equally many bits compare as equal.
int bitcount_compar(const void* a, const void* b) {
    const int x = std::popcount(*static_cast<const uint32_t*>(a));
    const int y = std::popcount(*static_cast<const uint32_t*>(b));
    // Gives -1, 0 or 1 from two comparisons.
    return (x > y) - (x < y);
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
    // The counts go out without offsets; ReadIsslTable sums them again to find where each list
    // starts.
    for (uint64_t i = 0; i < count_values; ++i) writer_put(&writer, counts[i]);
    for (uint64_t i = 0; i < posting_values; ++i) writer_put(&writer, postings[i]);
    writer_flush(&writer);
}

// The table's source file: ISL-PATH.source, text lines "key value" naming
// the signature file the table was built from (see kavrin-issl.h).
constexpr const char* SOURCE_MAGIC = "kavrin-issl-source";
// Written into each new source file. ReadIsslSource expects the records-crc32 line only in this
// version.
constexpr int SOURCE_VERSION = 3;
// The version before records-crc32, still read.
constexpr int SOURCE_VERSION_FIRST_AND_LAST = 2;

void write_issl_source(OutputFile* out, const IsslSource& s) {
    const SignatureFileFingerprint& f = s.signatures;
    // The keys and their order must match the fscanf formats in ReadIsslSource. The optional range
    // line comes last, and the chain stops at the first failed print, so that errno still belongs
    // to it.
    if (fprintf(out->file, "%s %d\nrecords %lld\nwidth %d\nsize %lld\n", SOURCE_MAGIC,
                SOURCE_VERSION, static_cast<long long>(f.records), f.width,
                static_cast<long long>(f.size)) < 0 ||
        fprintf(out->file,
                "header-crc32 %08x\nfirst-record-crc32 %08x\nlast-record-crc32 %08x\n"
                "table-crc32 %08x\nrecords-crc32 %08x\n",
                f.header_crc, f.first_record_crc, f.last_record_crc, s.table_crc,
                s.records_crc) < 0 ||
        (s.ranged && fprintf(out->file, "range %lld %lld\n", static_cast<long long>(s.first),
                             static_cast<long long>(s.count)) < 0))
        OutputFailed(out, errno);
}

}  // namespace

// Builds the table of this rank's records as a counting sort: the first pass counts how often each
// slice value occurs, a running sum turns the counts into list starts, and the second pass puts
// each signature number in its place. This way the lists fill one array of exactly the needed
// size. The signature file must not change between the passes.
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
    // Taking the start of the next rank's range as the end leaves no gap or overlap. With 10
    // records and 3 ranks the ranges start at 0, 3 and 6 and hold 3, 3 and 4 records.
    const int32_t signatures = int32_t(in.records * (MpiRank() + 1) / MpiSize() - first);
    const SignatureFileFingerprint source = FingerprintSignatureFile(in);
    // The seek is relative, so it must start from the first record: before the second pass the
    // file has to be rewound first, or the range would be skipped from the wrong place.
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

    std::unique_ptr<uint32_t[], FreeDeleter> counts(TryAllocLarge<uint32_t>(slices.values));
    if (!counts)
        Fatal("Ran out of memory generating ISSL table.\nMemory required for table: %.2f MB\n",
              double(slices.values) * 4 / MiB);
    // The first pass only increments, so each count has to start at zero.
    std::fill_n(counts.get(), slices.values, 0u);
    seek_range();

    std::vector<unsigned char> record(size_t(layout.record_size));
    // Points into the record buffer, which therefore must not be resized while the passes run.
    const unsigned char* bits = record.data() + layout.bits_offset;
    auto next_record = [&]() {
        // The number of records was settled when the file was opened, so a short read here is
        // taken as a change to the file and ends the run.
        if (fread(record.data(), 1, record.size(), in.file.get()) != record.size())
            Fatal("Signature file %s changed while it was being read\n", sig_path);
    };

    // The first pass also takes the CRC-32 of the range's records for the
    // source file.
    uLong records_crc = crc32(0L, Z_NULL, 0);
    ProgressBegin("createisl first pass", "signatures", signatures);
    for (int32_t r = 0; r < signatures; ++r) {
        next_record();
        // Covers the raw bytes of each record, not just the signature bits, so a change elsewhere
        // in a record shows as well.
        records_crc = crc32(records_crc, record.data(), uInt(record.size()));
        // Each signature adds one to exactly one list per slice, so the counts of a slice add up
        // to `signatures`. The readers test the table by this rule.
        for (size_t j = 0; j < s_count; ++j)
            ++counts[slices.base[j] + SliceValue(bits, slices.begin[j], slices.width[j])];
        ProgressAdd(1);
    }
    ProgressEnd();
    fprintf(stderr, "ISSL table generation: first pass - %.2fms\n", timer_tick(&timer));

    // Lists in file order; the counts then serve as fill positions.
    const uint64_t postings_size = uint64_t(slices.count) * uint64_t(signatures);
    // These starts run across all slices, so they need 64 bits: 2^31 - 1 signatures in 7 slices
    // make about 15 billion entries. ReadIsslTable can do with 32 bits because its starts begin
    // again at 0 in each slice.
    std::unique_ptr<uint64_t[], FreeDeleter> starts(TryAllocLarge<uint64_t>(slices.values));
    std::unique_ptr<uint32_t[], FreeDeleter> postings(TryAllocLarge<uint32_t>(postings_size));
    if (!starts || !postings)
        Fatal("Ran out of memory generating ISSL table.\nMemory required for table: %.2f MB\n",
              double(postings_size) * 4 / MiB);
    uint64_t offset = 0;
    // Counts 2, 0, 3 and 1 become starts 0, 2, 2 and 5; the empty list shares its start with the
    // next one. Each count is reset only after it has been added.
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
            // The count is the number of entries already placed in the list, so the next goes
            // right behind them. Records are visited in file order, which leaves each list
            // ascending. The number stored counts from the start of this rank's range; the source
            // file records where that range begins.
            postings[starts[v] + counts[v]++] = uint32_t(r);
        }
        ProgressAdd(1);
    }
    ProgressEnd();
    fprintf(stderr, "ISSL table generation: second pass - %.2fms\n", timer_tick(&timer));
    CloseSignatureFile(&in);

    // The initialisers are positional and follow the order of the header fields.
    const IsslHeader header{slices.count, ISSL_COMPRESSION_NONE, ISSL_STORAGE_MODE,
                            signatures,   slice_width,           layout.width};
    // The counts are whole again after the second pass. A run stopped after
    // the table is replaced keeps the old source file, which names another
    // table: docsim refuses the pair.
    const IsslSource written{source,
                             IsslTableCrc(header, counts.get(), slices.values),
                             MpiParallel(),
                             first,
                             signatures,
                             true,
                             uint32_t(records_crc)};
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

// Reads and checks the table's header, refusing a file too short for the
// counts and lists it announces before they decide how much memory to take.
IsslHeader read_issl_header(FILE* file, const char* path) {
    // Must be read in the order header_fields writes. The values are not to be relied on until the
    // checks below have passed.
    IsslHeader h;
    int32_t* fields[] = {&h.slices,     &h.compression, &h.storage_mode,
                         &h.signatures, &h.slice_width, &h.width};
    for (int32_t* field : fields)
        if (!le32_read(file, field)) Fatal("ISSL table %s is truncated\n", path);
    if (h.compression != ISSL_COMPRESSION_NONE)
        Fatal("Error: compression of ISSL table not supported.\n");
    if (h.storage_mode != ISSL_STORAGE_MODE)
        Fatal("Error: storage modes other than 2 not supported.\n");
    // The slice width is tested first because the last condition divides by it. The slice count is
    // implied by the two widths, so a stored count that disagrees shows damage: 100 bits at width
    // 16 must give 7.
    if (h.slice_width < 1 || h.slice_width > ISSL_MAX_SLICE_WIDTH || h.width < 1 ||
        h.signatures < 0 ||
        int64_t(h.slices) != (int64_t(h.width) + h.slice_width - 1) / h.slice_width)
        Fatal(
            "ISSL table %s is damaged: %d slices of width %d do not cut %d bits (%d signatures)\n",
            path, h.slices, h.slice_width, h.width, h.signatures);
    // Has to come before the size check, because IsslTableBytes builds a slice layout whose arrays
    // grow with the width.
    if (h.width > ISSL_MAX_WIDTH)
        Fatal("ISSL table %s: signature width %d is above the %d bits docsim supports\n", path,
              h.width, ISSL_MAX_WIDTH);
    struct stat st;
    // Only a file that is too short is refused here; ReadIsslTable finds surplus data by reading
    // on after the last list.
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
    // Summed in 64 bits, because damaged counts could wrap a 32-bit sum round to the expected
    // total.
    uint64_t sum = 0;
    for (uint64_t v = 0; v < n; ++v) sum += counts[v];
    if (sum != uint64_t(h.signatures))
        Fatal("ISSL table %s is damaged: the counts of slice %d add up to %llu, not %d\n", path, j,
              static_cast<unsigned long long>(sum), h.signatures);
}

// The first of `n` posting entries that names no signature of a table of
// `signatures`, or n when every one is in range.
uint64_t first_posting_out_of_range(const uint32_t* postings, uint64_t n, int32_t signatures) {
    // Numbers start at 0, so one equal to `signatures` is already out of range. The cast keeps its
    // value because read_issl_header refuses a negative count.
    for (uint64_t i = 0; i < n; ++i)
        if (postings[i] >= uint32_t(signatures)) return i;
    return n;
}

FilePtr open_issl_table(const char* path) {
    // An unset path takes the same refusal as a file that cannot be opened.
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
}  // namespace

// Loads the whole table, turning the stored list lengths into offsets as it goes, and leaves in
// `crc` the value that CheckIsslSource compares with the source file. A table that fails a check
// ends the run, so on return the lists can be indexed without testing each entry.
void ReadIsslTable(IsslTable* table, const char* path) {
    const FilePtr owner = open_issl_table(path);
    FILE* file = owner.get();
    table->header = read_issl_header(file, path);
    const IsslHeader& h = table->header;
    table->slices = MakeSliceLayout(h.width, h.slice_width);
    const SliceLayout& sl = table->slices;

    // One entry more per slice than there are lists: it holds the end of the last list, so the
    // length of list v is starts[v + 1] - starts[v] for every v.
    table->starts.reset(TryAllocLarge<uint32_t>(sl.values + uint64_t(sl.count)));
    if (!table->starts)
        Fatal("Error: unable to allocate memory for ISSL counts array (%.2f MB)\n",
              double(sl.values) * 4 / MiB);
    // Each slice's counts are read into its starts and summed into offsets.
    table->crc = header_crc(h);
    for (int32_t j = 0; j < sl.count; ++j) {
        const uint64_t n = uint64_t(1) << sl.width[size_t(j)];
        // Each slice before this one has added one extra entry, hence the `j` on top of the base:
        // in the 100-bit example slice 1 starts at 16385, not 16384.
        uint32_t* starts = table->starts.get() + sl.base[size_t(j)] + uint64_t(j);
        read_slice_counts(file, path, h, sl, j, starts);
        // Must run before the loop below overwrites the lengths with offsets. Continued slice by
        // slice, it gives the same value as IsslTableCrc over all counts at once.
        table->crc = crc_le32(table->crc, starts, n);
        // The offset counts from the start of this slice's own postings. read_slice_counts has
        // shown that the lengths add up to `signatures`, so it fits in 32 bits.
        uint32_t offset = 0;
        for (uint64_t v = 0; v < n; ++v) {
            const uint32_t count = starts[v];
            starts[v] = offset;
            offset += count;
        }
        // Equals the signature count.
        starts[n] = offset;
    }

    const uint64_t postings = uint64_t(h.slices) * uint64_t(h.signatures);
    table->postings.reset(TryAllocLarge<uint32_t>(postings));
    if (!table->postings)
        Fatal("Error: unable to allocate memory for ISSL table (%.2f MB)\n",
              double(postings) * 4 / MiB);
    if (!le32_read_block(file, table->postings.get(), size_t(postings)))
        Fatal("ISSL table %s is truncated\n", path);
    // Checked once here, so that a number taken from a list is always below the signature count.
    const uint64_t bad = first_posting_out_of_range(table->postings.get(), postings, h.signatures);
    if (bad < postings) RefuseIsslPosting(path, table->postings[bad], h.signatures);
    if (fgetc(file) != EOF)
        Fatal("ISSL table %s is damaged: data follows the posting lists\n", path);
}

// The size in bytes of a whole table with this header. For 100 bits, slice width 16 and 1000
// signatures it is the header plus 4 * (147456 + 7000) = 617824 bytes. The slice width must
// already be known to be at least 1, since the layout divides by it.
uint64_t IsslTableBytes(const IsslHeader& h) {
    const SliceLayout sl = MakeSliceLayout(h.width, h.slice_width);
    return ISSL_HEADER_BYTES + 4 * (sl.values + uint64_t(h.slices) * uint64_t(h.signatures));
}

// Beside the file, not beside a link to it.
std::string IsslSourcePath(const char* isl_path) { return OutputFinalPath(isl_path) + ".source"; }

std::string IsslRankPath(const char* isl_path, int32_t rank, int32_t ranks) {
    // A single process uses the path as it stands; otherwise rank 2 of 4 gets
    // "table.isl.rank-2-of-4" for "table.isl".
    if (ranks == 1) return isl_path;
    return std::string(isl_path) + ".rank-" + std::to_string(rank) + "-of-" + std::to_string(ranks);
}

// Explains a missing table when tables for other numbers of ranks lie beside it, by refusing with
// those numbers. It looks only for the table of rank 0, and says nothing if that exists or if no
// other is found.
void CheckIsslRankCount(const char* isl_path, int32_t ranks) {
    namespace fs = std::filesystem;
    std::error_code error;
    if (fs::exists(IsslRankPath(isl_path, 0, ranks), error)) return;
    // The rank counts of the tables beside it: ISL-PATH itself for one
    // process, ISL-PATH.rank-0-of-P for P ranks.
    std::set<int32_t> built;
    if (ranks > 1 && fs::exists(isl_path, error)) built.insert(1);
    const fs::path path(isl_path);
    const std::string first = path.filename().string() + ".rank-0-of-";
    // A bare file name has no parent path, so the current directory is searched.
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    // If the directory cannot be opened, `error` is set and the loop runs over nothing.
    for (const fs::directory_entry& entry : fs::directory_iterator(dir, error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() <= first.size() || name.compare(0, first.size(), first) != 0) continue;
        const std::string count = name.substr(first.size());
        // Only digits may follow the prefix, which leaves out source files such as
        // "table.isl.rank-0-of-4.source". The limit of 7 digits keeps stoi within the range of an
        // int.
        if (count.find_first_not_of("0123456789") == std::string::npos && count.size() < 8)
            built.insert(int32_t(std::stoi(count)));
    }
    // A file ending in "rank-0-of-1" would otherwise offer a single process its own number,
    // although one process reads ISL-PATH itself.
    built.erase(ranks);
    if (built.empty()) return;
    std::string counts;
    for (const int32_t n : built) {
        if (!counts.empty()) counts += ", ";
        counts += std::to_string(n);
    }
    Fatal(
        "ISSL table %s was built by createisl for %s MPI rank(s), not for the %d of this run: run "
        "docsim with that many ranks (one: without mpirun), or createisl again with %d\n",
        isl_path, counts.c_str(), int(ranks), int(ranks));
}

// Reads the length of each list and checks the posting lists without keeping them. The first
// number out of range is handed back in `bad` instead of ending the run, so the caller can print
// what it has before calling RefuseIsslPosting; a damaged header, wrong counts or a truncated file
// still end it here.
void ReadIsslListSizes(const char* path, IsslHeader* header, std::vector<uint32_t>* sizes,
                       IsslBadPosting* bad) {
    const FilePtr owner = open_issl_table(path);
    FILE* file = owner.get();
    *header = read_issl_header(file, path);
    const SliceLayout sl = MakeSliceLayout(header->width, header->slice_width);
    // Has no extra entry per slice, unlike the starts in ReadIsslTable, so the plain base is the
    // index.
    sizes->assign(size_t(sl.values), 0);
    for (int32_t j = 0; j < sl.count; ++j)
        read_slice_counts(file, path, *header, sl, j, sizes->data() + sl.base[size_t(j)]);
    // The lists in blocks, so that a large table is checked in little memory.
    *bad = IsslBadPosting{};
    const uint64_t postings = uint64_t(header->slices) * uint64_t(header->signatures);
    std::vector<uint32_t> block(size_t(1) << 16);
    // Stops after the block holding the first bad entry, so entries behind it are not examined.
    for (uint64_t at = 0; at < postings && !bad->found; at += block.size()) {
        const size_t n = size_t(std::min<uint64_t>(block.size(), postings - at));
        if (!le32_read_block(file, block.data(), n)) Fatal("ISSL table %s is truncated\n", path);
        const uint64_t i = first_posting_out_of_range(block.data(), n, header->signatures);
        // The position counts from the first posting of the table: entry 5 of the second block is
        // 65536 + 5 = 65541.
        if (i < n) *bad = IsslBadPosting{true, at + i, block[size_t(i)]};
    }
}

void RefuseIsslPosting(const char* path, uint32_t value, int32_t signatures) {
    Fatal("ISSL table %s is damaged: signature number %u out of range (%d signatures)\n", path,
          value, signatures);
}

// Covers the header and the list lengths but not the posting lists. ReadIsslTable reaches the same
// value while loading, which is what makes the two comparable.
uint32_t IsslTableCrc(const IsslHeader& h, const uint32_t* counts, uint64_t values) {
    return crc_le32(header_crc(h), counts, values);
}

// Returns false only when the source file does not exist; one that cannot be opened or does not
// parse ends the run. `*s` is filled only on success.
bool ReadIsslSource(const char* isl_path, IsslSource* s) {
    const std::string path = IsslSourcePath(isl_path);
    FILE* in = OpenWithoutBlocking(path.c_str());
    if (!in) {
        // A missing file is an expected case that CheckIsslSource answers with a warning.
        if (errno == ENOENT) return false;
        Fatal("Cannot read ISSL table source file %s: %s\n", path.c_str(), strerror(errno));
    }
    char magic[32] = {0};
    int version = 0;
    long long records = -1, size = -1;
    int width = -1;
    unsigned header = 0, first = 0, last = 0, table = 0, whole = 0;
    // The width of 31 leaves room for the terminating zero in `magic`.
    const bool known = fscanf(in, "%31s %d", magic, &version) == 2 &&
                       strcmp(magic, SOURCE_MAGIC) == 0 &&
                       (version == SOURCE_VERSION || version == SOURCE_VERSION_FIRST_AND_LAST);
    const bool read =
        known &&
        fscanf(in,
               " records %lld width %d size %lld header-crc32 %8x first-record-crc32 %8x "
               "last-record-crc32 %8x table-crc32 %8x",
               &records, &width, &size, &header, &first, &last, &table) == 7 &&
        (version != SOURCE_VERSION || fscanf(in, " records-crc32 %8x", &whole) == 1);
    // The range line is optional: without it the table covers all records from 0 on. A line with
    // only one of its two numbers gives 1 and is refused below.
    long long range_first = 0, range_count = 0;
    const int ranged = read ? fscanf(in, " range %lld %lld", &range_first, &range_count) : 0;
    char after = 0;
    // Skips white space and then expects the end of the file, so unknown lines after the known
    // ones count as damage.
    const bool ended = fscanf(in, " %c", &after) == EOF;
    fclose(in);
    if (!read || !ended ||
        (ranged > 0 && (ranged != 2 || range_first < 0 || range_count < 0 ||
                        range_first + range_count > records)))
        Fatal("ISSL table source file %s is damaged or of another version: run createisl again\n",
              path.c_str());
    *s = IsslSource{{records, width, size, header, first, last},
                    table,
                    ranged == 2,
                    ranged == 2 ? range_first : 0,
                    ranged == 2 ? range_count : records,
                    version == SOURCE_VERSION,
                    whole};
    return true;
}

// Refuses a table whose source file was written with another table, or
// names another signature file or another version of this one; a table
// without one, or with one of version 2, is used with a warning.
void CheckIsslSource(const char* isl_path, const IsslHeader& h, uint32_t table_crc,
                     const char* sig_path, const SignatureFileFingerprint& now,
                     uint32_t records_crc, int64_t first) {
    const std::string path = IsslSourcePath(isl_path);
    IsslSource source;
    // Without a source file there is nothing to compare, so the checks end here with the table
    // accepted.
    if (!ReadIsslSource(isl_path, &source)) {
        fprintf(stderr,
                "Warning: ISSL table %s has no source file %s, so it cannot be checked against "
                "signature file %s; run createisl again to add one\n",
                isl_path, path.c_str(), sig_path);
        return;
    }
    const SignatureFileFingerprint& built = source.signatures;
    // Compares the count of the range, not of the whole signature file, since a rank's table holds
    // only its own records.
    if (source.count != h.signatures || built.width != h.width)
        Fatal(
            "ISSL table %s does not match its source file %s (the table holds %d signatures of %d "
            "bits, the source file names %lld of %d): run createisl again\n",
            isl_path, path.c_str(), h.signatures, h.width, static_cast<long long>(source.count),
            built.width);
    // Ranges of equal length pass the count check: of 8 records on two ranks both hold 4, one from
    // record 0 and one from 4. Only the start tells them apart.
    if (source.first != first)
        Fatal(
            "ISSL table %s covers the records from %lld on, not from %lld as this rank's range "
            "does (it was built with another number of ranks): run createisl again with as many "
            "ranks as docsim\n",
            isl_path, static_cast<long long>(source.first), static_cast<long long>(first));
    // Comes before the signature file is compared, because a source file written with another
    // table says nothing about what this one was built from.
    if (source.table_crc != table_crc)
        Fatal(
            "ISSL table %s does not match its source file %s (the source file was written with "
            "another table; createisl may have been stopped between the two): run createisl "
            "again\n",
            isl_path, path.c_str());
    // A null result means that no difference was found; otherwise the text names the part that
    // differs.
    if (const char* differs = FingerprintDifference(built, now))
        Fatal(
            "ISSL table %s was built from another signature file than %s, or from an older version "
            "of it (built from %lld records of %d bits, %lld bytes; now %lld records of %d bits, "
            "%lld bytes; the %s differs): run createisl again\n",
            isl_path, sig_path, static_cast<long long>(built.records), built.width,
            static_cast<long long>(built.size), static_cast<long long>(now.records), now.width,
            static_cast<long long>(now.size), differs);
    if (!source.records_checked) {
        fprintf(stderr,
                "Warning: ISSL table source file %s is of version 2, which checks only the first "
                "and last record of signature file %s; run createisl again to check every "
                "record\n",
                path.c_str(), sig_path);
        return;
    }
    // The count, first and last record agree: only a middle record can differ.
    if (source.records_crc != records_crc)
        Fatal(
            "ISSL table %s was built from an older version of signature file %s (a middle "
            "record changed: records %lld-%lld have CRC-32 %08x, its source file %s names "
            "%08x): run createisl again\n",
            isl_path, sig_path, static_cast<long long>(source.first),
            static_cast<long long>(source.first + source.count - 1), records_crc, path.c_str(),
            source.records_crc);
}
