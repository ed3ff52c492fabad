/*
 * Writes the term file record by record and reads it back through a memory mapping. On the writing
 * side, ForwardOpen starts the file, ForwardAppend adds encoded records and notes their offsets,
 * and either ForwardCommit or ForwardHandOverPart ends it; these share the file-level state below,
 * which Forward_Reset returns to its start. On the reading side, InspectForwardFile maps and
 * checks the file, ReadForwardRecord finds a record through the offset table, and ForwardCount or
 * ForwardTerms decodes it. The readers use only what they are passed, not the writer's state.
 */
#include "kavrin-forward.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "kavrin-config.h"
#include "kavrin-endian.h"
#include "kavrin-output.h"

namespace {

constexpr char kMagic[8] = {'K', 'A', 'V', 'R', 'I', 'N', 'T', 'F'};
constexpr uint32_t kLargeCount = 255;  // a count byte that defers to the exact count

// The bytes of the record that starts at `p`, of which `available` can be
// read; 0 when the record does not fit them.
size_t record_bytes(const unsigned char* p, size_t available) {
    if (available < 8) return 0;
    const uint64_t n = le32_load(p);
    // Ensures that the n hashes and n count bytes lie within `available` before the count bytes
    // are scanned.
    if (n > (available - 8) / 5) return 0;
    const unsigned char* counts = p + 8 + 4 * n;
    const uint64_t large = uint64_t(std::count(counts, counts + n, kLargeCount));
    // Three terms of which one has a count byte of 255 take 8 + 15 + 4 = 27 bytes.
    const uint64_t bytes = 8 + 5 * n + 4 * large;
    return bytes <= available ? size_t(bytes) : 0;
}

// The term file being written.
OutputFile* output = nullptr;
// ForwardCommit and ForwardHandOverPart push one more entry, the end of the last record, so that
// each record's size is the difference of two neighbours.
std::vector<uint64_t> offsets;  // of each record written so far
// File position of the next byte, from which the record offsets are derived.
uint64_t written = FORWARD_HEADER_BYTES;
uint64_t total_length = 0;
// The first write error (an errno value); reported by the thread that runs
// the index, as the pipeline's writer thread must not end the process.
std::atomic<int> write_error{0};

// After a first error later calls do nothing, so the error stays in write_error until
// ForwardCommit or ForwardHandOverPart passes it to OutputFailed.
void write_out(const unsigned char* data, size_t bytes) {
    if (write_error.load(std::memory_order_relaxed) != 0) return;
    if (fwrite(data, 1, bytes, output->file) != bytes) write_error = errno ? errno : EIO;
    written += bytes;
}

void put_magic(unsigned char* at) { memcpy(at, kMagic, sizeof kMagic); }

}  // namespace

// Sorts by hash, merges equal hashes in place, then lays out the record in one resize. Terms (7,
// 200), (3, 1), (7, 100) become (3, 1), (7, 300): n is 2 and one count is large, so 8 + 10 + 4 =
// 22 bytes are added, with count bytes 1 and 255 and the exact count 300.
void ForwardEncodeRecord(std::vector<ForwardTerm>& terms, int32_t length,
                         std::vector<unsigned char>& out) {
    std::sort(terms.begin(), terms.end(),
              [](const ForwardTerm& a, const ForwardTerm& b) { return a.hash < b.hash; });
    size_t n = 0;
    for (size_t i = 0; i < terms.size(); ++i) {
        // Entries before n are already merged; n never passes i, so no unread entry is
        // overwritten.
        if (n > 0 && terms[n - 1].hash == terms[i].hash)
            terms[n - 1].count += terms[i].count;
        else
            terms[n++] = terms[i];
    }
    terms.resize(n);
    size_t large = 0;
    // A count of exactly 255 is large too, since the byte 255 is taken as the mark. This test must
    // agree with the one in the loop below, or the exact counts would not fit the space reserved.
    for (const ForwardTerm& t : terms) large += uint32_t(t.count) >= kLargeCount;
    const size_t at = out.size();
    out.resize(at + 8 + 5 * n + 4 * large);
    unsigned char* p = out.data() + at;
    le32_store(p, uint32_t(n));
    le32_store(p + 4, uint32_t(length));
    unsigned char* hashes = p + 8;
    unsigned char* counts = hashes + 4 * n;
    unsigned char* exact = counts + n;
    for (size_t i = 0; i < n; ++i) {
        le32_store(hashes + 4 * i, terms[i].hash);
        const uint32_t count = uint32_t(terms[i].count);
        counts[i] = (unsigned char)std::min(count, kLargeCount);
        if (count >= kLargeCount) {
            le32_store(exact, count);
            exact += 4;
        }
    }
}

bool ForwardWriting() { return output != nullptr; }

// With the key unset `output` stays null, which turns ForwardAppend, ForwardCommit and
// ForwardHandOverPart into no-ops.
void ForwardOpen() {
    Forward_Reset();
    const char* path = Config("FORWARD-PATH");
    if (!path) return;
    output = OutputOpen("FORWARD-PATH", path, "term file");
    unsigned char header[FORWARD_HEADER_BYTES] = {0};
    put_magic(header);
    le32_store(header + 8, uint32_t(FORWARD_VERSION));
    le32_store(header + 12, uint32_t(FORWARD_HEADER_BYTES));
    // The header goes through write_out like everything else, which brings `written` back to
    // FORWARD_HEADER_BYTES, the offset of the first record.
    written = 0;
    write_out(header, sizeof header);
}

void ForwardAppend(const unsigned char* data, size_t bytes) {
    if (!output) return;
    // Walks the batch to find where each record starts. With `written` at 16, a batch of a 22-byte
    // and a 27-byte record adds offsets 16 and 38, and write_out then moves `written` to 65. The
    // write must come after the walk, as the offsets count from the batch's start.
    for (size_t at = 0; at < bytes;) {
        const size_t n = record_bytes(data + at, bytes - at);
        if (n == 0) Fatal("Internal error: a term-file record was handed over cut short\n");
        offsets.push_back(written + at);
        total_length += uint32_t(le32_load(data + at + 4));
        at += n;
    }
    write_out(data, bytes);
}

void ForwardCommit(const SignatureFile& sf) {
    if (!output) return;
    // Compared before the end offset is pushed, while there is one entry per record.
    if (int64_t(offsets.size()) != sf.records)
        Fatal("Internal error: the term file holds %zu records, signature file %s %lld\n",
              offsets.size(), sf.path.c_str(), (long long)sf.records);
    // Equals the end offset pushed next; check_mapped insists that the last table entry is the
    // table's own position.
    const uint64_t table_at = written;
    offsets.push_back(written);
    std::vector<unsigned char> table(8 * offsets.size());
    for (size_t i = 0; i < offsets.size(); ++i) le64_store(&table[8 * i], offsets[i]);
    write_out(table.data(), table.size());

    const SignatureFileFingerprint f = FingerprintSignatureFile(sf);
    // The field positions here must match those check_mapped reads: a change to one needs the same
    // change in the other, and a new FORWARD_VERSION.
    unsigned char trailer[FORWARD_TRAILER_BYTES] = {0};
    le64_store(trailer, uint64_t(sf.records));
    le64_store(trailer + 8, total_length);
    le64_store(trailer + 16, uint64_t(f.records));
    le32_store(trailer + 24, uint32_t(f.width));
    le64_store(trailer + 28, uint64_t(f.size));
    le32_store(trailer + 36, f.header_crc);
    le32_store(trailer + 40, f.first_record_crc);
    le32_store(trailer + 44, f.last_record_crc);
    le64_store(trailer + 48, table_at);
    put_magic(trailer + 56);
    write_out(trailer, sizeof trailer);
    // Checked after the trailer, so that an error in any write_out of this file is seen before the
    // file is put in place.
    if (const int err = write_error.load()) OutputFailed(output, err);
    // Cleared before the commit so that Forward_Reset does not abort a file already handed to
    // OutputCommit.
    OutputFile* done = output;
    output = nullptr;
    OutputCommit(done);
    Forward_Reset();
}

void ForwardHandOverPart(const std::function<void(const unsigned char* data, size_t bytes)>& take) {
    if (!output) return;
    if (const int err = write_error.load()) OutputFailed(output, err);
    // Reading starts behind the header, at the first record: only records go to `take`.
    FILE* part = OutputReadBack(output, off_t(FORWARD_HEADER_BYTES));
    // Pieces of whole records of about 64 MiB.
    constexpr uint64_t kPiece = uint64_t(64) << 20;
    std::vector<unsigned char> piece;
    offsets.push_back(written);
    for (size_t first = 0; first + 1 < offsets.size();) {
        // A piece holds at least one record, so a record above 64 MiB travels alone. Three records
        // of 30 MiB go as pieces of 60 and 30 MiB.
        size_t last = first + 1;
        while (last + 1 < offsets.size() && offsets[last + 1] - offsets[first] <= kPiece) ++last;
        piece.resize(size_t(offsets[last] - offsets[first]));
        if (fread(piece.data(), 1, piece.size(), part) != piece.size())
            Fatal("Error: reading back %s, this rank's part of term file %s, failed\n",
                  output->temp.c_str(), output->path.c_str());
        take(piece.data(), piece.size());
        first = last;
    }
    fclose(part);
    // The part has served its purpose once its records are passed on, so it is dropped, not
    // committed.
    OutputAbort(output);
    output = nullptr;
    Forward_Reset();
}

void Forward_Reset() {
    if (output) OutputAbort(output);
    output = nullptr;
    // Swapping with an empty vector also gives back the memory, which clear() would keep.
    std::vector<uint64_t>().swap(offsets);
    written = FORWARD_HEADER_BYTES;
    total_length = 0;
    write_error = 0;
}

// Reading.

ForwardFile::~ForwardFile() {
    if (map) munmap(const_cast<unsigned char*>(map), size);
}

namespace {

[[noreturn]] void refuse(const std::string& path, const char* why) {
    Fatal("Term file %s %s: run kavrin index again with FORWARD-PATH\n", path.c_str(), why);
}

// The checks of InspectForwardFile once the file is mapped.
const char* check_mapped(ForwardFile* f) {
    // The caller has made sure that the file holds at least a header and a trailer, so the fixed
    // positions read here lie within the mapping.
    const unsigned char* m = f->map;
    if (memcmp(m, kMagic, sizeof kMagic) != 0) return "is not a term file (no KAVRINTF mark)";
    if (le32_load(m + 8) != uint32_t(FORWARD_VERSION))
        return "is of a version this build cannot read";
    const unsigned char* t = m + f->size - FORWARD_TRAILER_BYTES;
    if (memcmp(t + 56, kMagic, sizeof kMagic) != 0)
        return "is cut short or damaged (no trailer at its end)";
    f->records = int64_t(le64_load(t));
    f->total_length = le64_load(t + 8);
    f->source.records = int64_t(le64_load(t + 16));
    f->source.width = int32_t(le32_load(t + 24));
    f->source.size = int64_t(le64_load(t + 28));
    f->source.header_crc = le32_load(t + 36);
    f->source.first_record_crc = le32_load(t + 40);
    f->source.last_record_crc = le32_load(t + 44);
    const uint64_t table_at = le64_load(t + 48);
    const uint64_t body = f->size - FORWARD_TRAILER_BYTES;
    // The table must fill the space between the records and the trailer exactly: for 2 records it
    // is 3 offsets, 24 bytes. The bounds on table_at come first because body - table_at is
    // unsigned and would wrap.
    if (f->records < 0 || table_at < FORWARD_HEADER_BYTES || table_at > body ||
        (body - table_at) % 8 != 0 || (body - table_at) / 8 != uint64_t(f->records) + 1)
        return "is damaged (its offset table does not fit the file)";
    f->offsets = m + table_at;
    uint64_t previous = FORWARD_HEADER_BYTES;
    // Offsets must start at the header's end, never fall and end at the table, so that each
    // record's range lies inside the mapping. The records' own bytes are looked at only in
    // ReadForwardRecord.
    for (int64_t r = 0; r <= f->records; ++r) {
        const uint64_t at = le64_load(f->offsets + 8 * r);
        if (at < previous || (r == 0 && at != FORWARD_HEADER_BYTES) ||
            (r == f->records && at != table_at))
            return "is damaged (its offset table is out of order)";
        previous = at;
    }
    return nullptr;
}

}  // namespace

const char* InspectForwardFile(ForwardFile* f, const char* path, bool* opened) {
    *opened = false;
    if (!path) return nullptr;
    // O_NONBLOCK keeps a FIFO from stalling the open; the fstat below then turns it down as not a
    // regular file.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    *opened = true;
    f->path = path;
    struct stat st;
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    f->size = regular ? size_t(st.st_size) : 0;
    if (!regular || f->size < FORWARD_HEADER_BYTES + FORWARD_TRAILER_BYTES) {
        close(fd);
        return regular ? "is cut short (too small for a header and a trailer)"
                       : "is not a regular file";
    }
    void* mapped = mmap(nullptr, f->size, PROT_READ, MAP_SHARED, fd, 0);
    // Saved because close may change errno. The mapping outlives the descriptor.
    const int map_error = errno;
    close(fd);
    if (mapped == MAP_FAILED)
        Fatal("Term file %s could not be mapped into memory: %s\n", path, strerror(map_error));
    f->map = static_cast<const unsigned char*>(mapped);
    return check_mapped(f);
}

bool OpenForwardFile(ForwardFile* f, const char* path) {
    bool opened;
    // A file that cannot be opened yields no complaint, only `opened` false, so it is left to the
    // caller.
    if (const char* wrong = InspectForwardFile(f, path, &opened)) refuse(f->path, wrong);
    return opened;
}

void CheckForwardSource(const ForwardFile& f, const char* sig_path,
                        const SignatureFileFingerprint& now) {
    if (const char* differs = FingerprintDifference(f.source, now))
        Fatal(
            "Term file %s was written for another signature file than %s, or for an older "
            "version of it (written for %lld records of %d bits, %lld bytes; now %lld records of "
            "%d bits, %lld bytes; the %s differs): run kavrin index again with FORWARD-PATH\n",
            f.path.c_str(), sig_path, (long long)f.source.records, f.source.width,
            (long long)f.source.size, (long long)now.records, now.width, (long long)now.size,
            differs);
}

ForwardRecord ReadForwardRecord(const ForwardFile& f, int64_t r) {
    const uint64_t at = le64_load(f.offsets + 8 * r);
    // The table's extra last entry makes r + 1 valid for the last record too.
    const uint64_t end = le64_load(f.offsets + 8 * (r + 1));
    const unsigned char* p = f.map + at;
    if (record_bytes(p, size_t(end - at)) != end - at)
        Fatal("Term file %s is damaged at record %lld: run kavrin index again with FORWARD-PATH\n",
              f.path.c_str(), (long long)r);
    ForwardRecord rec;
    rec.terms = le32_load(p);
    rec.length = le32_load_signed(p + 4);
    // The pointers lead into the mapping, so the record is usable only while `f` lives. With 2
    // terms the hashes start at byte 8, the count bytes at 16 and the exact counts at 18.
    rec.hashes = p + 8;
    rec.counts = rec.hashes + 4 * size_t(rec.terms);
    rec.large = rec.counts + rec.terms;
    return rec;
}

namespace {

int32_t count_at(const ForwardRecord& rec, size_t i) {
    if (rec.counts[i] != kLargeCount) return rec.counts[i];
    // The number of 255 bytes before entry i is its index among the exact counts. With count bytes
    // 1, 255, 4, 255, entry 3 has one before it and takes the second exact count.
    const size_t before = size_t(std::count(rec.counts, rec.counts + i, kLargeCount));
    return le32_load_signed(rec.large + 4 * before);
}

}  // namespace

// Binary search over [lo, hi), which relies on the ascending, distinct hashes ForwardEncodeRecord
// writes.
int32_t ForwardCount(const ForwardRecord& rec, uint32_t hash) {
    size_t lo = 0, hi = rec.terms;
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        const uint32_t h = le32_load(rec.hashes + 4 * mid);
        if (h == hash) return count_at(rec, mid);
        if (h < hash)
            lo = mid + 1;
        else
            hi = mid;
    }
    return 0;
}

void ForwardTerms(const ForwardRecord& rec, std::vector<ForwardTerm>& out) {
    out.resize(rec.terms);
    // Moves on by one exact count at each 255 byte, so a full pass needs no recount from the start
    // as count_at does.
    const unsigned char* large = rec.large;
    for (size_t i = 0; i < rec.terms; ++i) {
        int32_t count = rec.counts[i];
        if (uint32_t(count) == kLargeCount) {
            count = le32_load_signed(large);
            large += 4;
        }
        out[i] = {le32_load(rec.hashes + 4 * i), count};
    }
}
