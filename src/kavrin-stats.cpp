#include "kavrin-stats.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "kavrin-config.h"
#include "kavrin-endian.h"
#include "kavrin-file.h"
#include "kavrin-hugepages.h"
#include "kavrin-output.h"
#include "kavrin-progress.h"
#include "superfasthash.h"

int32_t total_terms = 0;

namespace {

// Records in the order they were created or read; the capacity is reserved
// once, so the table's indices stay valid.
std::vector<TermStat> termlist;
bool termlist_allocated = false;
int32_t termlist_size = 0;
int32_t termlist_count = 0;

// The index of termlist by hash: open addressing with linear probing over
// a power-of-two array of cells that also hold the record's coll_freq, so
// that a lookup is one probe into flat memory in the usual case. Empty
// while no statistics are loaded or gathered.
struct StatSlot {
    uint32_t hash;
    uint32_t position;  // into termlist; EMPTY_SLOT when free
    int32_t coll_freq;  // termlist[position].coll_freq
};
constexpr uint32_t EMPTY_SLOT = UINT32_MAX;
std::vector<StatSlot, HugePageAllocator<StatSlot>> termtable;
size_t termtable_used = 0;

size_t home_of(uint32_t h) {
    // Fibonacci hashing spreads hashes that differ only in high bits.
    return size_t(uint64_t(h) * 0x9E3779B97F4A7C15ull >> 32) & (termtable.size() - 1);
}

// The slot holding `h`, or the free slot where it belongs.
StatSlot& find_slot(uint32_t h) {
    const size_t mask = termtable.size() - 1;
    for (size_t i = home_of(h);; i = (i + 1) & mask)
        if (termtable[i].position == EMPTY_SLOT || termtable[i].hash == h) return termtable[i];
}

void resize_termtable(size_t records) {
    size_t size = 64;
    while (size < 2 * records) size *= 2;
    decltype(termtable) old;
    try {
        old.swap(termtable);
        termtable.assign(size, StatSlot{0, EMPTY_SLOT, 0});
    } catch (const std::bad_alloc&) {
        Fatal("Error: not enough memory for the index of %zu term statistics records\n", records);
    }
    for (const StatSlot& slot : old)
        if (slot.position != EMPTY_SLOT) find_slot(slot.hash) = slot;
}

// Links record `position` under `h`; false, and nothing linked, when the
// hash already is.
bool link_record(uint32_t h, uint32_t position) {
    if (2 * (termtable_used + 1) > termtable.size()) resize_termtable(termtable_used + 1);
    StatSlot& slot = find_slot(h);
    if (slot.position != EMPTY_SLOT) return false;
    slot = StatSlot{h, position, termlist[position].coll_freq};
    ++termtable_used;
    return true;
}
OutputFile* stats_output = nullptr;
// Its TERMSTATS-FORMAT, and under format 2 the records WriteStats kept for it.
int output_format = 1;
std::vector<TermStat> held_records;
// The document count file beside a format-1 file, under SIGNATURE-WEIGHTING tfidf.
OutputFile* documents_output = nullptr;

// Distinct 32-bit hashes, counted in bounded memory however many a large
// collection holds: a sorted list (4 bytes a hash, up to twice that while
// new ones wait to be merged) and, past LIST_MAX hashes, a bitmap of all
// 2^32 values (512 MiB), which never grows.
struct DistinctHashes {
    static constexpr size_t LIST_MAX = size_t(1) << 26;
    std::vector<uint32_t> list;  // [0, unique) sorted and unique, then the new ones
    size_t unique = 0;
    std::vector<uint64_t> bits;
    uint64_t in_bits = 0;

    void insert(uint32_t h) {
        if (!bits.empty()) return set(h);
        list.push_back(h);
        if (list.size() >= std::max<size_t>(2 * unique, 65536)) merge();
    }
    void set(uint32_t h) {
        uint64_t& word = bits[h >> 6];
        const uint64_t bit = uint64_t(1) << (h & 63);
        in_bits += (word & bit) == 0;
        word |= bit;
    }
    void merge() {
        std::sort(list.begin() + ptrdiff_t(unique), list.end());
        std::inplace_merge(list.begin(), list.begin() + ptrdiff_t(unique), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
        unique = list.size();
        if (unique < LIST_MAX) return;
        bits.assign(size_t(1) << 26, 0);  // 2^32 bits
        for (uint32_t h : list) set(h);
        std::vector<uint32_t>().swap(list);
        unique = 0;
    }
    uint64_t count() {
        if (!bits.empty()) return in_bits;
        merge();
        return unique;
    }
};

// The distinct terms that came once the table was full, and what the last
// WriteStats wrote.
DistinctHashes not_recorded;
int32_t last_written = 0;
std::string last_path;
uint32_t last_crc = 0;  // of the records last written

// The document count of the loaded statistics (TermStatsDocuments).
int64_t documents_loaded = 0;

// The start of a format-2 file; read as a format-1 record it would count 2
// occurrences in 1398034505 documents, which no format-1 file holds.
constexpr unsigned char kMagic[8] = {'K', 'A', 'V', 'R', 'I', 'N', 'T', 'S'};
constexpr uint32_t kFormat2 = 2;

// The record's bytes in the statistics file.
void encode_stat(const TermStat& stat, unsigned char* bytes) {
    le32_store(bytes, stat.hash);
    le32_store(bytes + 4, uint32_t(stat.doc_freq));
    le32_store(bytes + 8, uint32_t(stat.coll_freq));
}

// CRC-32 of `records` as the statistics file holds them, which is the
// file's own checksum.
uint32_t records_crc(const std::vector<TermStat>& records) {
    uLong crc = crc32(0L, Z_NULL, 0);
    std::vector<unsigned char> chunk(TERMSTAT_RECORD_BYTES * 4096);
    size_t used = 0;
    for (const TermStat& stat : records) {
        encode_stat(stat, chunk.data() + used);
        used += TERMSTAT_RECORD_BYTES;
        if (used == chunk.size()) {
            crc = crc32(crc, chunk.data(), uInt(used));
            used = 0;
        }
    }
    return uint32_t(crc32(crc, chunk.data(), uInt(used)));
}

bool weighting_needs_documents() { return ConfigIs("SIGNATURE-WEIGHTING", "tfidf"); }

// Reads the document count file of statistics file `path`, whose records
// are loaded in termlist.
void load_documents(const char* path) {
    const std::string counts = TermStatsDocumentsPath(path);
    const FilePtr owner(OpenWithoutBlocking(counts.c_str()));
    if (!owner)
        Fatal(
            "SIGNATURE-WEIGHTING tfidf needs the number of documents of the term statistics %s, "
            "which %s holds (%s): run termstats with SIGNATURE-WEIGHTING tfidf, which writes it\n",
            path, counts.c_str(), strerror(errno));
    int version = 0;
    long long documents = -1, records = -1;
    unsigned crc = 0;
    if (fscanf(owner.get(), "kavrin-termstats-documents %d documents %lld records %lld crc32 %8x",
               &version, &documents, &records, &crc) != 4 ||
        version != 1 || documents < 0 || records < 0)
        Fatal("%s is not a document count file written by termstats: run termstats again\n",
              counts.c_str());
    if (size_t(records) != termlist.size() || crc != records_crc(termlist))
        Fatal(
            "%s counts the documents of other term statistics than %s (a termstats run wrote "
            "one but not the other): run termstats with SIGNATURE-WEIGHTING tfidf again\n",
            counts.c_str(), path);
    documents_loaded = documents;
}

uint32_t hash(const char* term) { return SuperFastHash(term, int(strlen(term))); }

// Counts wrap like the 32-bit two's-complement fields they are stored in.
int32_t wrapping_add(int32_t a, int32_t b) { return int32_t(uint32_t(a) + uint32_t(b)); }

void allocate_termlist(size_t records) {
    try {
        termlist.reserve(records);
    } catch (const std::bad_alloc&) {
        Fatal(
            "Error: not enough memory for %zu term statistics records; lower TERMSTATS-SIZE or "
            "free memory\n",
            records);
    }
    termlist_allocated = true;
}

// "\rReading term stats: [" then s stars padded to ten, then "]"; without
// the "\r" when it is drawn once, into a file.
void draw_bar(int stars, bool redraw) {
    char bar[11];
    for (int i = 0; i < 10; ++i) bar[i] = i < stars ? '*' : ' ';
    bar[10] = 0;
    fprintf(stderr, "%sReading term stats: [%s]", redraw ? "\r" : "", bar);
}

// Counts `doc_freq` more documents and `coll_freq` more occurrences of the
// term of hash `h`.
void add_counts(uint32_t h, int32_t doc_freq, int32_t coll_freq) {
    if (termtable_used > 0) {
        StatSlot& slot = find_slot(h);
        if (slot.position != EMPTY_SLOT) {
            TermStat& stat = termlist[slot.position];
            stat.doc_freq = wrapping_add(stat.doc_freq, doc_freq);
            stat.coll_freq = wrapping_add(stat.coll_freq, coll_freq);
            slot.coll_freq = stat.coll_freq;
            return;
        }
    }
    if (!termlist_allocated) {
        const char* size = Config("TERMSTATS-SIZE");
        if (!size)
            Fatal(
                "TERMSTATS-SIZE unspecified: termstats mode needs the number of distinct terms to "
                "record\n");
        termlist_size = config_atoi(size);
        allocate_termlist(termlist_size > 0 ? size_t(termlist_size) : 0);
    }
    if (termlist_count >= termlist_size) {
        not_recorded.insert(h);
        return;
    }
    termlist.push_back({h, doc_freq, coll_freq});
    link_record(h, uint32_t(termlist_count));
    ++termlist_count;
}

// The header of the format-2 file `path` of `size` bytes, whose first `got`
// bytes `head` holds (the magic among them): its record count, once the
// version is one this reader knows and the size is the one it gives.
size_t read_header(const char* path, const unsigned char* head, size_t got, size_t size,
                   TermStatsHeader* header) {
    if (got >= 12 && le32_load(head + 8) != kFormat2)
        Fatal(
            "Term statistics file %s is of format version %u, which this kavrin does not read "
            "(it reads 1 and 2): run this kavrin's termstats to write one it reads\n",
            path, le32_load(head + 8));
    if (got < TERMSTATS_HEADER_BYTES)
        Fatal(
            "Term statistics file %s ends inside its header (%zu of %zu bytes): it is "
            "truncated; run termstats again\n",
            path, got, TERMSTATS_HEADER_BYTES);
    const uint32_t n = le32_load(head + 12);
    const uint64_t expected = TERMSTATS_HEADER_BYTES + uint64_t(n) * TERMSTAT_RECORD_BYTES;
    if (size != expected)
        Fatal(
            "Term statistics file %s is %zu bytes long, but its header counts %u records "
            "(%llu bytes): it is %s; run termstats again\n",
            path, size, n, (unsigned long long)expected,
            size < expected ? "truncated" : "not one termstats wrote");
    header->format = 2;
    header->documents = le64_load(head + 16);
    if (header->documents > uint64_t(INT64_MAX))
        Fatal(
            "Term statistics file %s counts %llu documents, which no termstats run writes: run "
            "termstats again\n",
            path, (unsigned long long)header->documents);
    return n;
}

}  // namespace

void AddTermStat(const char* term, int32_t count) { add_counts(hash(term), 1, count); }

void AddTermStatHash(uint32_t h, int32_t count) { add_counts(h, 1, count); }

const std::vector<TermStat>& TermStatsTable() { return termlist; }

bool TermStatsOverflowed() { return not_recorded.count() > 0; }

void MergeTermStats(const TermStat* records, size_t count) {
    for (size_t i = 0; i < count; ++i)
        add_counts(records[i].hash, records[i].doc_freq, records[i].coll_freq);
}

size_t TermStatsCount() { return termtable_used; }

void TermStatPrefetch(uint32_t h, bool record) {
    if (termtable_used == 0) return;
    const StatSlot& slot = termtable[home_of(h)];
    if (!record)
        __builtin_prefetch(&slot);
    else if (slot.position != EMPTY_SLOT && slot.hash == h)
        __builtin_prefetch(&termlist[slot.position]);
}

int32_t TermFrequencyStats(const char* term) { return TermFrequencyStatsHash(hash(term)); }

int32_t TermFrequencyStatsHash(uint32_t h) {
    if (termtable_used == 0) return -1;
    const StatSlot& slot = find_slot(h);
    return slot.position == EMPTY_SLOT ? 0 : slot.coll_freq;
}

int32_t TermDocFrequencyHash(uint32_t h) {
    if (termtable_used == 0) return -1;
    const StatSlot& slot = find_slot(h);
    return slot.position == EMPTY_SLOT ? 0 : termlist[slot.position].doc_freq;
}

void Stats_InitCfg() {
    if (termlist_allocated) return;
    total_terms = 0;
    documents_loaded = 0;
    const char* path = Config("TERMSTATS-PATH");
    if (!path) {
        if (weighting_needs_documents())
            Fatal(
                "SIGNATURE-WEIGHTING tfidf weighs terms by their document frequencies: set "
                "TERMSTATS-PATH (run termstats with SIGNATURE-WEIGHTING tfidf first)\n");
        return;
    }
    // Going on unweighted would change every ranking without a word.
    struct stat st;
    const bool directory = stat(path, &st) == 0 && S_ISDIR(st.st_mode);
    std::vector<TermStat> records;
    TermStatsHeader header;
    if (directory || !ReadTermStatsFile(path, &records, &header))
        Fatal(
            "Cannot read TERMSTATS-PATH %s: %s; run termstats to make it, or remove the key to "
            "rank without collection statistics\n",
            path, directory ? "it is a directory" : strerror(errno));
    const size_t n = records.size();
    termlist = std::move(records);
    termlist_allocated = true;
    resize_termtable(n);
    // A file or pipe gets the finished bar alone rather than every redraw.
    const bool redraw = ProgressOnTerminal();
    if (redraw) fputc('\n', stderr);

    // The cell of a record some records ahead is loaded meanwhile: the
    // table is larger than the processor's caches.
    constexpr size_t AHEAD = 16;
    int drawn = -1;
    for (size_t i = 1; i <= n; ++i) {
        if (i + AHEAD <= n) __builtin_prefetch(&termtable[home_of(termlist[i - 1 + AHEAD].hash)]);
        const TermStat& stat = termlist[i - 1];
        total_terms = wrapping_add(total_terms, stat.coll_freq);
        // termstats writes each hash once.
        if (!link_record(stat.hash, uint32_t(i - 1)))
            Fatal(
                "Error: term statistics file %s is not one termstats writes: record %zu repeats "
                "the term hash %08x of an earlier record; name a file written by termstats, or "
                "run termstats again\n",
                path, i - 1, stat.hash);
        const int stars = int((n / 2 + 10 * i) / n);
        if (stars > drawn && (redraw || i == n)) {
            draw_bar(stars, redraw);
            drawn = stars;
        }
    }
    if (redraw || drawn >= 0) fputc('\n', stderr);
    if (header.format == 2)
        documents_loaded = int64_t(header.documents);
    else if (weighting_needs_documents())
        load_documents(path);
}

int64_t TermStatsDocuments() { return documents_loaded; }

// Beside the file, not beside a link to it.
std::string TermStatsDocumentsPath(const char* path) {
    return OutputFinalPath(path) + ".documents";
}

void Stats_Reset() {
    std::vector<TermStat>().swap(termlist);
    termtable.clear();
    termtable_used = 0;
    termlist_allocated = false;
    termlist_size = 0;
    termlist_count = 0;
    total_terms = 0;
    not_recorded = DistinctHashes();
    last_written = 0;
    last_path.clear();
    last_crc = 0;
    documents_loaded = 0;
    stats_output = nullptr;  // aborted by Output_Reset
    output_format = 1;
    std::vector<TermStat>().swap(held_records);
    documents_output = nullptr;
}

void OpenStatsOutput() {
    if (stats_output) return;
    const char* key = Config("TERMSTATS-PATH-OUTPUT") ? "TERMSTATS-PATH-OUTPUT" : "TERMSTATS-PATH";
    const char* path = Config(key);
    if (!path) Fatal("Error: undefined termstats output path\n");
    stats_output = OutputOpen(key, path, "term statistics file");
    last_path = path;
    output_format = ConfigIs("TERMSTATS-FORMAT", "2") ? 2 : 1;
    // A format-2 file holds its document count itself.
    if (output_format == 1 && weighting_needs_documents())
        documents_output =
            OutputOpen(key, TermStatsDocumentsPath(path).c_str(), "document count file");
}

void WriteStatsDocuments(uint64_t documents) {
    if (output_format == 2 && stats_output) {
        TermStatsHeader header;
        header.format = 2;
        header.documents = documents;
        WriteTermStatsFile(stats_output, held_records, header);
        OutputCommit(stats_output);
        stats_output = nullptr;
        std::vector<TermStat>().swap(held_records);
        return;
    }
    if (!documents_output) return;
    OutputFile* out = documents_output;
    documents_output = nullptr;
    if (fprintf(out->file, "kavrin-termstats-documents 1\ndocuments %llu\nrecords %d\ncrc32 %08x\n",
                (unsigned long long)documents, last_written, unsigned(last_crc)) < 0)
        OutputFailed(out, errno);
    OutputCommit(out);
}

void WriteStats() {
    OpenStatsOutput();
    // Terms of one document only are counted but not kept.
    std::vector<TermStat> kept;
    int32_t sum = 0;
    for (const TermStat& stat : termlist) {
        sum = wrapping_add(sum, stat.coll_freq);
        if (uint32_t(stat.doc_freq) > 1) kept.push_back(stat);
    }
    last_written = int32_t(kept.size());
    if (output_format == 2) {
        held_records = std::move(kept);
    } else {
        WriteTermStatsFile(stats_output, kept, TermStatsHeader());
        OutputCommit(stats_output);
        stats_output = nullptr;
        if (documents_output) last_crc = records_crc(kept);
    }
    fprintf(stderr, "\n%d unique terms (%d written)\n", termlist_count, last_written);
    fprintf(stderr, "%d total terms\n", sum);
}

void RefuseTruncatedTermStatsFile(const char* path, size_t partial_bytes) {
    Fatal(
        "Term statistics file %s ends inside a record (%zu bytes after the last whole record): "
        "it is truncated\n",
        path, partial_bytes);
}

bool TermStatsFileHasHeader(const char* path) {
    const FilePtr file(OpenWithoutBlocking(path));
    unsigned char head[sizeof kMagic];
    return file && fread(head, 1, sizeof head, file.get()) == sizeof head &&
           memcmp(head, kMagic, sizeof kMagic) == 0;
}

bool ReadTermStatsFile(const char* path, std::vector<TermStat>* records, TermStatsHeader* header) {
    const FilePtr owner(OpenWithoutBlocking(path));
    FILE* file = owner.get();
    if (!file) return false;
    struct stat st;
    // A device would load as an empty table, or never end.
    if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode))
        Fatal(
            "Term statistics file %s is not a regular file (a device, FIFO or directory): name "
            "a file written by termstats mode\n",
            path);
    const size_t size = size_t(st.st_size);
    unsigned char head[TERMSTATS_HEADER_BYTES];
    const size_t got = fread(head, 1, std::min(size, sizeof head), file);
    if (got != std::min(size, sizeof head))
        Fatal("Error: reading term statistics file %s failed\n", path);
    TermStatsHeader found;
    size_t n, records_at = 0;
    if (got >= sizeof kMagic && memcmp(head, kMagic, sizeof kMagic) == 0) {
        n = read_header(path, head, got, size, &found);
        records_at = TERMSTATS_HEADER_BYTES;
    } else {
        if (const size_t partial = size % TERMSTAT_RECORD_BYTES)
            RefuseTruncatedTermStatsFile(path, partial);
        n = size / TERMSTAT_RECORD_BYTES;
        if (fseek(file, 0, SEEK_SET) != 0)
            Fatal("Error: reading term statistics file %s failed\n", path);
    }
    if (header) *header = found;
    try {
        records->resize(n);
    } catch (const std::bad_alloc&) {
        Fatal("Error: not enough memory for %zu term statistics records\n", n);
    }
    // The records are read straight into the table's storage and decoded in
    // place, so that loading needs no second copy of the file.
    static_assert(sizeof(TermStat) == TERMSTAT_RECORD_BYTES);
    unsigned char* bytes = reinterpret_cast<unsigned char*>(records->data());
    if (fread(bytes, TERMSTAT_RECORD_BYTES, n, file) != n)
        Fatal("Error: reading term statistics file %s failed\n", path);
    for (size_t i = 0; i < n; ++i) {
        const unsigned char* p = bytes + i * TERMSTAT_RECORD_BYTES;
        (*records)[i] = TermStat{le32_load(p), le32_load_signed(p + 4), le32_load_signed(p + 8)};
        // termstats writes the terms of two documents or more, each counted
        // at least once per document: any file of the right size (a
        // signature file, an ISSL table) would otherwise weigh every term.
        const uint32_t documents = uint32_t((*records)[i].doc_freq);
        const uint32_t occurrences = uint32_t((*records)[i].coll_freq);
        if (documents < 2 || occurrences < documents)
            Fatal(
                "Error: term statistics file %s is not one termstats writes: record %zu (byte "
                "%zu) counts %u occurrences in %u documents; name a file written by termstats, "
                "or run termstats again\n",
                path, i, records_at + i * TERMSTAT_RECORD_BYTES, occurrences, documents);
    }
    return true;
}

void WriteTermStatsFile(OutputFile* out, const std::vector<TermStat>& records,
                        const TermStatsHeader& header) {
    if (header.format == 2) {
        unsigned char bytes[TERMSTATS_HEADER_BYTES];
        memcpy(bytes, kMagic, sizeof kMagic);
        le32_store(bytes + 8, kFormat2);
        le32_store(bytes + 12, uint32_t(records.size()));
        le64_store(bytes + 16, header.documents);
        if (fwrite(bytes, 1, sizeof bytes, out->file) != sizeof bytes) OutputFailed(out, errno);
    }
    for (const TermStat& stat : records) {
        unsigned char bytes[TERMSTAT_RECORD_BYTES];
        encode_stat(stat, bytes);
        if (fwrite(bytes, 1, TERMSTAT_RECORD_BYTES, out->file) != TERMSTAT_RECORD_BYTES)
            OutputFailed(out, errno);
    }
}

TermStatsCounts TermStatsSummary() {
    TermStatsCounts c;
    c.recorded = termlist_count;
    c.not_recorded = int64_t(not_recorded.count());
    c.written = last_written;
    c.size = termlist_size;
    c.path = last_path;
    return c;
}
