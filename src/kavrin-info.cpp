/*
 * Prints what the signature file, ISSL table, term statistics file and term file hold, then ends
 * with the error their readers would give if one is damaged or mismatched. RunInfo calls one
 * describe function per path that is set. The signature file comes first because its fingerprint,
 * taken only when the file is whole, is what the ISSL table and the term file are compared with.
 * Problems are queued as Refusal closures and run after the last description, while a bad
 * INFO-RECORDS range or a failed record read ends the run on the spot.
 */
#include "kavrin-info.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kavrin-analysis.h"
#include "kavrin-config.h"
#include "kavrin-docname.h"
#include "kavrin-forward.h"
#include "kavrin-issl.h"
#include "kavrin-sigfile.h"
#include "kavrin-stats.h"

namespace {

// What a described file holds that its readers would refuse: run after every
// file has been described, so that the description comes first.
using Refusal = std::function<void()>;

// Indexed by SigField in print_record, so the order must follow that enum, and a field added there
// needs a name here: a missing entry would be a null pointer handed to printf.
const char* const FIELD_NAMES[SIG_FIELD_COUNT] = {"unique_terms", "text_length",  "total_terms",
                                                  "quality",      "offset_begin", "offset_end",
                                                  "reserved1",    "reserved2"};

// `partial` is the number of bytes beyond the last whole `what`; zero means the file ends exactly
// where it should.
void print_whole(int64_t partial, const char* what) {
    if (partial)
        printf("whole: no (%" PRId64 " bytes after the last whole %s)\n", partial, what);
    else
        puts("whole: yes");
}

// Takes the text of errno now, since later descriptions would overwrite it before the refusal
// runs. Call it directly after the failed open or stat. The three pointers are captured as they
// are, so they must stay valid until the end of RunInfo.
Refusal cannot_open(const char* kind, const char* key, const char* path) {
    const std::string reason = strerror(errno);
    return [=] { Fatal("Cannot open %s %s (%s): %s\n", kind, path, key, reason.c_str()); };
}

// The settings file index wrote beside the signature file, line by line.
void print_settings_file(const char* signature_path) {
    const std::string path = AnalysisSettingsPath(signature_path);
    // An empty result is taken as having no settings file; the rest of the description goes on
    // without it.
    const auto settings = ReadAnalysisSettings(path);
    if (settings.empty()) {
        puts("settings-file: none");
        return;
    }
    printf("settings-file: %s\n", path.c_str());
    // The signature-file entry is held back from the listing because it serves the match check
    // below; without that entry no match line is printed.
    for (const auto& [key, value] : settings)
        if (key != "signature-file") printf("setting: %s = %s\n", key.c_str(), value.c_str());
    if (!settings.count("signature-file")) return;
    if (const char* differs = AnalysisSettingsMismatch(settings, signature_path))
        printf("settings-file-matches: no (its %s differs: the ranking modes skip it)\n", differs);
    else
        puts("settings-file-matches: yes");
}

// The name field has a fixed width, and a name that fills it has no terminating zero, so the
// length is bounded by max_name_length rather than found with strlen.
std::string record_name(const unsigned char* record, const SignatureFileLayout& l) {
    const char* name = reinterpret_cast<const char*>(record);
    return std::string(name, strnlen(name, size_t(l.max_name_length)));
}

// INFO-RECORDS: "first-last" or one record number, within the file.
void parse_record_range(const char* text, int64_t records, int64_t* first, int64_t* last) {
    char* end;
    // strtoll sets errno on overflow but never clears it, so an old ERANGE would make a good range
    // look bad. One reset covers both numbers.
    errno = 0;
    *first = strtoll(text, &end, 10);
    *last = *first;
    // For "3-7" the first call stops at the "-" and the second reads 7. For "5" there is no "-",
    // so last stays equal to first.
    if (end != text && *end == '-') {
        const char* second = end + 1;
        *last = strtoll(second, &end, 10);
        // With "3-" the second call reads no digits. Moving end back onto the "-" makes the check
        // for trailing text below reject it; otherwise end would sit on the closing zero and the
        // text would pass as 3-0 or, for "0-", as a valid 0-0.
        if (end == second) end = const_cast<char*>(second - 1);
    }
    // Rejects empty text, trailing characters, overflow, negative numbers and reversed ranges such
    // as 9-3.
    if (end == text || *end != '\0' || errno == ERANGE || *first < 0 || *first > *last)
        Fatal(
            "INFO-RECORDS %s is not a record range: write first-last, as in 0-9, or one record "
            "number\n",
            text);
    // Record numbers start at 0, so a file of 10 records takes 9 as the highest, and an empty file
    // refuses every range.
    if (*last >= records)
        Fatal("INFO-RECORDS %s goes past the last record: the file holds %" PRId64
              " records (0-%" PRId64 ")\n",
              text, records, records - 1);
}

// Prints one record on one line: its number, the named fields, the signature in hex and the
// escaped name.
void print_record(int64_t number, const unsigned char* record, const SignatureFileLayout& l) {
    printf("record %" PRId64, number);
    for (int f = 0; f < SIG_FIELD_COUNT; ++f)
        printf(" %s %d", FIELD_NAMES[f],
               SigRecordField(record, size_t(l.max_name_length), SigField(f)));
    fputs(" signature ", stdout);
    const unsigned char* bits = record + l.bits_offset;
    // Two hex digits for each byte, so a width of 1024 bits prints 256 digits.
    for (int32_t i = 0; i < l.width / 8; ++i) printf("%02x", bits[i]);
    printf(" name %s\n", EscapedName(record_name(record, l)).c_str());
}

// Calls `visit(number, record)` for records first..last, read in blocks.
void for_each_record(SignatureFile* sf, int64_t first, int64_t last,
                     const std::function<void(int64_t, const unsigned char*)>& visit) {
    // The range must lie within the file: a short read is fatal. The pointer given to `visit`
    // points into a buffer that the next block overwrites, so a visitor must copy what it wants to
    // keep.
    const SignatureFileLayout& l = sf->layout;
    if (fseeko(sf->file.get(), off_t(l.header_size + first * int64_t(l.record_size)), SEEK_SET) !=
        0)
        Fatal("Signature file %s: cannot seek to record %" PRId64 "\n", sf->path.c_str(), first);
    // About 1 MiB a read. Records of 420 bytes give blocks of 2496, so records 0-4999 are read as
    // 2496, 2496 and 8. The floor of 1 keeps a record larger than 1 MiB from giving an empty
    // block.
    const int64_t block = std::max<int64_t>(1, (int64_t(1) << 20) / l.record_size);
    std::vector<unsigned char> buffer(size_t(block * l.record_size));
    for (int64_t r = first; r <= last;) {
        const size_t n = size_t(std::min(block, last - r + 1));
        if (fread(buffer.data(), size_t(l.record_size), n, sf->file.get()) != n)
            Fatal("Signature file %s: reading record %" PRId64 " failed\n", sf->path.c_str(), r);
        // The inner loop advances r along with i, which is why the outer loop has no step of its
        // own.
        for (size_t i = 0; i < n; ++i, ++r) visit(r, buffer.data() + i * size_t(l.record_size));
    }
}

// INFO-NAME: the records carrying `name` as the file stores it, cut to the
// header's name length as index cuts it.
void print_records_named(SignatureFile* sf, const char* name) {
    const SignatureFileLayout& l = sf->layout;
    std::string stored(name);
    // A name longer than the limit is looked up by its cut form, so it also finds documents whose
    // different full names were cut to the same text.
    if (stored.size() > size_t(l.max_name_length)) {
        stored.resize(size_t(l.max_name_length));
        printf("name-cut-to: %s (names are kept to %d bytes)\n", EscapedName(stored).c_str(),
               l.max_name_length);
    }
    // Gathered first because the count is printed ahead of the numbers; names are not unique, so
    // the scan runs to the last record.
    std::vector<int64_t> found;
    if (sf->records > 0)
        for_each_record(sf, 0, sf->records - 1, [&](int64_t r, const unsigned char* record) {
            if (record_name(record, l) == stored) found.push_back(r);
        });
    printf("records-named: %zu\n", found.size());
    for (int64_t r : found) printf("record-named: %" PRId64 "\n", r);
}

// Describes the signature file; `fingerprint` is set for the ISSL table's
// source check when the file is whole.
void describe_signature_file(const char* path, std::vector<Refusal>* refusals,
                             SignatureFileFingerprint* fingerprint, bool* whole) {
    // When the file cannot be opened or is not whole, `*fingerprint` is left unset and `*whole`
    // does not become true, so the caller must start it as false.
    printf("signature-file: %s\n", path);
    SignatureFile sf;
    int64_t partial = 0;
    if (!InspectSignatureFile(&sf, path, &partial)) {
        refusals->push_back(cannot_open("signature file", "SIGNATURE-PATH", path));
        return;
    }
    const SignatureFileHeader& h = sf.header;
    printf(
        "header-size: %d\nversion: %d\nname-length: %d\nwidth: %d\ndensity: %d\nseed: %d\n"
        "method: %s\nrecord-size: %d\nrecords: %" PRId64 "\nsize: %" PRId64 "\n",
        h.header_size, h.version, h.max_name_length, h.width, h.density, h.seed,
        EscapedName(h.method).c_str(), sf.layout.record_size, sf.records, sf.size);
    print_whole(partial, "record");
    print_settings_file(path);
    // A range that does not parse or fit ends the run here, before the other files are described.
    if (const char* range = Config("INFO-RECORDS")) {
        int64_t first, last;
        parse_record_range(range, sf.records, &first, &last);
        for_each_record(&sf, first, last, [&](int64_t r, const unsigned char* record) {
            print_record(r, record, sf.layout);
        });
    }
    if (const char* name = Config("INFO-NAME")) print_records_named(&sf, name);
    *whole = partial == 0;
    // The fingerprint of a file with a partial last record is not taken, and the other
    // descriptions then print their match as unknown.
    if (*whole) *fingerprint = FingerprintSignatureFile(sf);
    CloseSignatureFile(&sf);
    if (partial) {
        // The closure runs after this function has returned, so it holds its own copy of the path.
        const std::string p = path;
        refusals->push_back([p, partial] { RefuseTruncatedSignatureFile(p.c_str(), partial); });
    }
}

// Takes a copy because finding the median reorders the list, while the caller still needs the
// sizes in table order for IsslTableCrc.
void print_list_sizes(std::vector<uint32_t> sizes) {
    printf("lists: %zu\n", sizes.size());
    if (sizes.empty()) return;
    printf("empty-lists: %zu\n", size_t(std::count(sizes.begin(), sizes.end(), 0u)));
    const auto [min, max] = std::minmax_element(sizes.begin(), sizes.end());
    // min and max are iterators, so they must be read before nth_element moves the values beneath
    // them.
    printf("list-size-min: %u\nlist-size-max: %u\n", *min, *max);
    // For an even count this is the upper of the two middle values: sizes 1, 3, 5, 9 give index 2
    // and print 5.
    auto middle = sizes.begin() + std::ptrdiff_t(sizes.size() / 2);
    std::nth_element(sizes.begin(), middle, sizes.end());
    printf("list-size-median: %u\n", *middle);
}

// The CRC-32 of the records an ISSL table's source file checksums, read
// again from the signature file at `sig_path`.
uint32_t source_records_crc(const char* sig_path, const IsslSource& source) {
    // Reads the records from source.first on, source.count of them, so a table built from a range
    // is checked against that range alone.
    SignatureFile sf;
    if (!OpenSignatureFile(&sf, sig_path))
        FatalCannotOpen("Unable to open signature file for reading.", "SIGNATURE-PATH", sig_path);
    return SignatureRecordsCrc(sf, source.first, source.count);
}

// Describes the ISSL table and whether its source file names the signature
// file at SIGNATURE-PATH as it is now.
void describe_issl_table(const char* path, const char* sig_path,
                         const SignatureFileFingerprint* sig_now, std::vector<Refusal>* refusals) {
    printf("issl-table: %s\n", path);
    struct stat st;
    if (stat(path, &st) != 0) {
        refusals->push_back(cannot_open("ISSL table", "ISL-PATH", path));
        return;
    }
    IsslHeader h;
    std::vector<uint32_t> sizes;
    IsslBadPosting bad;
    ReadIsslListSizes(path, &h, &sizes, &bad);
    printf("width: %d\nslice-width: %d\nslices: %d\nrecords: %d\n", h.width, h.slice_width,
           h.slices, h.signatures);
    print_list_sizes(sizes);
    const int64_t expected = int64_t(IsslTableBytes(h));
    printf("size: %" PRId64 "\n", int64_t(st.st_size));
    // A bad posting is reported in place of the size check's whole line, but a wrong size still
    // queues its own refusal below, after this one.
    if (bad.found) {
        printf("whole: no (posting entry %" PRIu64
               " holds signature number %u, beyond the table's %d records)\n",
               bad.entry, bad.value, h.signatures);
        const std::string p = path;
        refusals->push_back([p, bad, h] { RefuseIsslPosting(p.c_str(), bad.value, h.signatures); });
    } else {
        print_whole(int64_t(st.st_size) - expected, "posting list");
    }
    if (int64_t(st.st_size) != expected) {
        const std::string p = path;
        refusals->push_back([p] {
            Fatal("ISSL table %s is damaged: data follows the posting lists\n", p.c_str());
        });
    }

    IsslSource source;
    if (!ReadIsslSource(path, &source)) {
        puts("source-file: none (docsim uses the table with a warning; createisl writes one)");
        return;
    }
    printf("source-file: %s\nsource-records: %" PRId64 "\nsource-width: %d\nsource-size: %" PRId64
           "\n",
           IsslSourcePath(path).c_str(), source.signatures.records, source.signatures.width,
           source.signatures.size);
    if (source.ranged)
        printf("source-range: %" PRId64 " records from record %" PRId64 " (one MPI rank's table)\n",
               source.count, source.first);
    if (source.records_checked)
        printf("source-records-crc32: %08x\n", source.records_crc);
    else
        puts(
            "source-records-crc32: none (a version-2 source file: docsim checks the first and last "
            "record only, with a warning; createisl writes one that checks every record)");
    // sig_path may be null up to here. A non-null sig_now implies that SIGNATURE-PATH is set and
    // its file is whole, so the code below may use both.
    if (!sig_now) {
        puts("source-matches: unknown (no whole signature file at SIGNATURE-PATH to compare)");
        return;
    }
    const SignatureFileFingerprint& built = source.signatures;
    // Computed from the table as just read, to tell whether the source file was written for this
    // very table.
    const uint32_t table_crc = IsslTableCrc(h, sizes.data(), sizes.size());
    const char* differs =
        source.count != h.signatures || built.width != h.width || source.table_crc != table_crc
            ? "the table itself"
            : FingerprintDifference(built, *sig_now);
    // Read only when nothing cheaper tells them apart.
    const uint32_t records_crc =
        !differs && source.records_checked ? source_records_crc(sig_path, source) : 0;
    // Reached with equal fingerprints, so the difference lies in a record that the fingerprint
    // does not cover.
    if (!differs && source.records_checked && records_crc != source.records_crc)
        differs = "a middle record";
    if (!differs) {
        printf("source-matches: yes (%s)\n", sig_path);
        return;
    }
    printf("source-matches: no (%s differs from %s)\n", differs, sig_path);
    const std::string p = path, s = sig_path;
    // The values already computed are copied into the closure, so the checksums need not be worked
    // out again; records_crc is 0 when an earlier difference made reading the records needless.
    const SignatureFileFingerprint now = *sig_now;
    const int64_t first = source.first;
    refusals->push_back([p, s, h, table_crc, now, records_crc, first] {
        CheckIsslSource(p.c_str(), h, table_crc, s.c_str(), now, records_crc, first);
    });
}

void describe_termstats_file(const char* path, std::vector<Refusal>* refusals) {
    printf("termstats-file: %s\n", path);
    struct stat st;
    if (stat(path, &st) != 0) {
        refusals->push_back(cannot_open("term statistics file", "TERMSTATS-PATH", path));
        return;
    }
    const int64_t size = int64_t(st.st_size);
    const int64_t partial = size % int64_t(TERMSTAT_RECORD_BYTES);
    // A remainder means a cut file only when there is no header, since the header's bytes also
    // count towards the size. Files with a header are left to ReadTermStatsFile.
    if (partial && !TermStatsFileHasHeader(path)) {
        printf("records: %" PRId64 "\nsize: %" PRId64 "\n", size / int64_t(TERMSTAT_RECORD_BYTES),
               size);
        print_whole(partial, "record");
        const std::string p = path;
        refusals->push_back(
            [p, partial] { RefuseTruncatedTermStatsFile(p.c_str(), size_t(partial)); });
        return;
    }
    // A damaged format-2 file ends the run here, with the reader's message.
    std::vector<TermStat> records;
    TermStatsHeader header;
    if (!ReadTermStatsFile(path, &records, &header)) {
        refusals->push_back(cannot_open("term statistics file", "TERMSTATS-PATH", path));
        return;
    }
    printf("records: %zu\nsize: %" PRId64 "\n", records.size(), size);
    if (header.format == 2)
        printf("format: 2\ndocuments: %llu\n", (unsigned long long)header.documents);
    print_whole(0, "record");
    // Summed in 64 bits, as the counts of many terms together can pass the 32-bit range. A file
    // without records prints 0 for both values.
    int64_t occurrences = 0;
    int32_t widest = 0;
    for (const TermStat& t : records) {
        occurrences += t.coll_freq;
        widest = std::max(widest, t.doc_freq);
    }
    printf("occurrences: %" PRId64 "\ndocument-frequency-max: %d\n", occurrences, widest);
}

// Describes the term file and whether it names the signature file at
// SIGNATURE-PATH as it is now.
void describe_term_file(const char* path, const char* sig_path,
                        const SignatureFileFingerprint* sig_now, std::vector<Refusal>* refusals) {
    printf("term-file: %s\n", path);
    ForwardFile f;
    bool opened;
    const char* wrong = InspectForwardFile(&f, path, &opened);
    // `opened` is tested before `wrong`, so that a file that cannot be opened is reported with the
    // system's reason and not as a damaged one.
    if (!opened) {
        refusals->push_back(cannot_open("term file", "FORWARD-PATH", path));
        return;
    }
    printf("size: %zu\n", f.size);
    if (wrong) {
        printf("whole: no (%s)\n", wrong);
        const std::string p = path, why = wrong;
        refusals->push_back([p, why] {
            Fatal("Term file %s %s: run kavrin index again with FORWARD-PATH\n", p.c_str(),
                  why.c_str());
        });
        return;
    }
    // Adds up the terms held in each record, to be printed beside f.total_length, the count kept
    // for the whole file.
    uint64_t stored = 0;
    for (int64_t r = 0; r < f.records; ++r) stored += ReadForwardRecord(f, r).terms;
    printf("whole: yes\nrecords: %" PRId64 "\nterms-counted: %" PRIu64 "\nterms-stored: %" PRIu64
           "\nsource-records: %" PRId64
           "\nsource-width: %d\n"
           "source-size: %" PRId64 "\n",
           f.records, f.total_length, stored, f.source.records, f.source.width, f.source.size);
    if (!sig_now) {
        puts("source-matches: unknown (no whole signature file at SIGNATURE-PATH to compare)");
        return;
    }
    if (const char* differs = FingerprintDifference(f.source, *sig_now)) {
        printf("source-matches: no (%s differs from %s)\n", differs, sig_path);
        const std::string p = path, sp = sig_path;
        const SignatureFileFingerprint now = *sig_now;
        // f is gone by the time this runs, so the term file is opened again for CheckForwardSource
        // to report the mismatch.
        refusals->push_back([p, sp, now] {
            ForwardFile again;
            OpenForwardFile(&again, p.c_str());
            CheckForwardSource(again, sp.c_str(), now);
        });
        return;
    }
    printf("source-matches: yes (%s)\n", sig_path);
}

}  // namespace

// Needs at least one of the four paths; INFO-RECORDS and INFO-NAME need SIGNATURE-PATH in
// particular. Both checks come before anything is printed.
void RunInfo() {
    const char* sig_path = Config("SIGNATURE-PATH");
    const char* isl_path = Config("ISL-PATH");
    const char* stats_path = Config("TERMSTATS-PATH");
    const char* term_path = Config("FORWARD-PATH");
    if (!sig_path && !isl_path && !stats_path && !term_path)
        Fatal(
            "info describes the files at SIGNATURE-PATH, ISL-PATH, TERMSTATS-PATH and "
            "FORWARD-PATH: set at least one, as in kavrin info -SIGNATURE-PATH collection.sig\n");
    if ((Config("INFO-RECORDS") || Config("INFO-NAME")) && !sig_path)
        Fatal("INFO-RECORDS and INFO-NAME describe the signature file: set SIGNATURE-PATH\n");

    std::vector<Refusal> refusals;
    SignatureFileFingerprint fingerprint{};
    bool sig_whole = false;
    if (sig_path) describe_signature_file(sig_path, &refusals, &fingerprint, &sig_whole);
    if (isl_path)
        describe_issl_table(isl_path, sig_path, sig_whole ? &fingerprint : nullptr, &refusals);
    if (stats_path) describe_termstats_file(stats_path, &refusals);
    if (term_path)
        describe_term_file(term_path, sig_path, sig_whole ? &fingerprint : nullptr, &refusals);
    // Fatal ends the run, so the description is flushed first and appears ahead of the error even
    // when stdout is a pipe or a file.
    fflush(stdout);
    // Run in the order they were queued. The first one to end in Fatal stops the rest, so the
    // earliest problem is the one reported.
    for (const Refusal& refuse : refusals) refuse();
}
