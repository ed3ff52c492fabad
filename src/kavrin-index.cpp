#include "kavrin-index.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kavrin-analysis.h"
#include "kavrin-config.h"
#include "kavrin-docid.h"
#include "kavrin-document.h"
#include "kavrin-file.h"
#include "kavrin-filerw.h"
#include "kavrin-forward.h"
#include "kavrin-mpi.h"
#include "kavrin-output.h"
#include "kavrin-pipeline.h"
#include "kavrin-process.h"
#include "kavrin-progress.h"
#include "kavrin-readers.h"
#include "kavrin-runreport.h"
#include "kavrin-sigfile.h"
#include "kavrin-sigsettings.h"
#include "kavrin-sigwriter.h"
#include "kavrin-stats.h"

void Index_InitCfg() { Docid_InitCfg(); }

namespace {

// The input walk.
int walk_key = 0;         // target-path keys tried so far
bool walk_ended = false;  // a key was missing: nothing more, ever
// The entries of the directory being walked, sorted by byte-wise name so
// that every file system gives the same order, and the next one to return.
std::vector<std::string> walk_entries;
size_t walk_next = 0;
const char* walk_dir_path = nullptr;

void list_directory(const char* path) {
    walk_entries.clear();
    walk_next = 0;
    DIR* dir = opendir(path);
    if (!dir) return;
    // Names starting with "." are skipped: ".", "..", hidden files such as
    // .DS_Store, and the temporary files of outputs being written there.
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') walk_entries.emplace_back(entry->d_name);
    closedir(dir);
    std::sort(walk_entries.begin(), walk_entries.end());
    walk_dir_path = path;
}

void walk_path(char* buffer, const char* a, const char* b, const char* c) {
    int n = snprintf(buffer, 2048, "%s%s%s", a, b, c);
    if (n < 0 || n > 2047) Fatal("Input path too long: %s%s%s\n", a, b, c);
}

// Threading choice of "index", made at the first document.
enum IndexThreading { THREADING_UNDECIDED = -1, THREADING_SINGLE = 0, THREADING_MULTI = 1 };
IndexThreading threading = THREADING_UNDECIDED;
SignatureCache* single_cache = nullptr;

struct HandleCloser {
    void operator()(FileHandle* handle) const { file_close(handle); }
};

void run_collection(DocumentCallback callback) {
    ArchiveReader reader = getarchivereader(Config("TARGET-FORMAT"));
    if (!reader) Fatal("Invalid/unspecified TARGET-FORMAT\n");
    const auto read = [&](const char* path) {
        OutputNoteInput("TARGET-PATH (directory walk)", path);
        const std::unique_ptr<FileHandle, HandleCloser> handle(file_open(path));
        memcpy(current_archive_path, path, strlen(path) + 1);
        reader(handle.get(), callback);
        ReportInputFile(file_bytes_read(handle.get()));
    };
    if (MpiParallel()) {
        for (const std::string& path : MpiShareOfWalk(getnextfile)) read(path.c_str());
        return;
    }
    char path[2048];
    while (getnextfile(path)) read(path);
}

// The counts of every rank's run added up at rank 0. Names cut to the same
// text in two ranks' runs are not seen as duplicates.
RunCounts counts_of_all_ranks() {
    RunCounts counts = ReportCounts();
    if (!MpiParallel()) return counts;
    const auto sum = [](uint64_t* value) {
        uint64_t total = 0;
        for (int64_t v : MpiGather(int64_t(*value))) total += uint64_t(v);
        *value = total;
    };
    sum(&counts.documents);
    for (uint64_t& skipped : counts.skipped) sum(&skipped);
    sum(&counts.names_cut);
    sum(&counts.names_duplicated);
    sum(&counts.names_unclean);
    sum(&counts.files);
    sum(&counts.bytes);
    return counts;
}

// Under MPI each rank has indexed its run of the input files into a part
// of its own; rank 0 appends the other ranks' records in rank order, which
// is the file one process writes. False at the other ranks, which are done.
// The term file names the signature file as it was put in place.
void commit_term_file() {
    if (!ForwardWriting()) return;
    // Read before it is put in place: every file of the run is renamed at once.
    SignatureFile sf;
    if (!OpenSignatureFile(&sf, OutputReadablePath(Config("SIGNATURE-PATH")).c_str()))
        Fatal("Error: signature file %s cannot be read back to name it in term file %s: %s\n",
              Config("SIGNATURE-PATH"), Config("FORWARD-PATH"), strerror(errno));
    ForwardCommit(sf);
}

bool join_signature_parts() {
    if (!MpiParallel()) return true;
    uint64_t total = 0;
    for (int64_t written : MpiGather(int64_t(SignaturesWritten()))) total += uint64_t(written);
    if (MpiRank() > 0) {
        SignatureHandOverPart(MpiSendPiece);
        MpiSendEnd();
        ForwardHandOverPart(MpiSendPiece);
        MpiSendEnd();
        return false;
    }
    // Rank 0 found no document of its own but others did.
    if (total > 0 && threading == THREADING_UNDECIDED) {
        threading = THREADING_SINGLE;
        single_cache = NewSignatureCache(CACHE_OWNER, NO_TERM_CACHE);
    }
    MpiReceivePieces(
        [](int32_t, std::vector<unsigned char>& piece) { SignatureAppendRecords(piece); });
    MpiReceivePieces([](int32_t, std::vector<unsigned char>& piece) {
        ForwardAppend(piece.data(), piece.size());
    });
    return true;
}

}  // namespace

char* getnextfile(char* buffer) {
    while (!walk_ended) {
        while (walk_next < walk_entries.size()) {
            walk_path(buffer, walk_dir_path, getfileseparator(), walk_entries[walk_next++].c_str());
            // A FIFO would block the walk, a device never end.
            if (is_special_file(buffer)) {
                ReportWarning("%s: not a regular file or directory; skipped\n", buffer);
                continue;
            }
            return buffer;
        }
        ++walk_key;
        char key[32];
        if (walk_key == 1)
            snprintf(key, sizeof key, "TARGET-PATH");
        else
            snprintf(key, sizeof key, "TARGET-PATH-%d", walk_key);
        const char* value = Config(key);
        if (!value) {
            walk_ended = true;
            break;
        }
        if (!*value) continue;
        if (is_directory(value)) {
            list_directory(value);
            continue;
        }
        walk_path(buffer, value, "", "");
        return buffer;
    }
    return nullptr;
}

void indexfile(Document* doc) {
    ReportDocument();
    ReportName(doc->docid, SignatureSettings().max_docname_length);
    if (threading == THREADING_UNDECIDED) {
        const char* value = Config("INDEX-THREADING");
        threading = value && strcmp(value, "multi") == 0 ? THREADING_MULTI : THREADING_SINGLE;
    }
    if (threading == THREADING_MULTI) {
        ProcessFile_Threaded(doc);
        return;
    }
    if (!single_cache) single_cache = NewSignatureCache(CACHE_OWNER, WITH_TERM_CACHE);
    ProcessFile(single_cache, doc);
}

void addstats(Document* doc) {
    ReportDocument();
    ProcessFile(nullptr, doc);
}

namespace {

// The error of an index run that wrote no signature, with the likeliest
// setting to look at.
[[noreturn]] void no_signature_written(const RunCounts& counts, bool file_existed) {
    std::string found = std::to_string(counts.documents) +
                        (counts.documents == 1 ? " document" : " documents") + " found in " +
                        std::to_string(counts.files) +
                        (counts.files == 1 ? " input file" : " input files");
    const char* compression = Config("TARGET-FORMAT-COMPRESSION");
    // Both settings that decide whether a reader finds documents at all.
    const std::string read_as = std::string("is TARGET-FORMAT-COMPRESSION right? (it is ") +
                                (compression ? compression : "none") + ", and TARGET-FORMAT is " +
                                Config("TARGET-FORMAT") + ")";
    const std::string hint = counts.files == 0       ? "is TARGET-PATH right?"
                             : counts.documents == 0 ? read_as
                                                     : "none holds a term; is CHARMASK right?";
    // An open signature file output is reported by Fatal itself.
    const std::string kept =
        file_existed && !OutputOpenFor("SIGNATURE-PATH")
            ? std::string("; the previous ") + Config("SIGNATURE-PATH") + " was kept"
            : std::string();
    Fatal("No signature was written: %s; %s%s\n", found.c_str(), hint.c_str(), kept.c_str());
}

}  // namespace

void Index_Reset() {
    Docid_Reset();
    Readers_Reset();
    walk_entries.clear();
    walk_next = 0;
    walk_dir_path = nullptr;
    walk_key = 0;
    walk_ended = false;
    threading = THREADING_UNDECIDED;
    DestroySignatureCache(single_cache);
    single_cache = nullptr;
}

namespace {

// Under MPI each rank has counted the terms of its run of the input files;
// rank 0 merges the other ranks' tables in rank order into the table one
// process gathers. False at the other ranks, which are done.
bool join_term_stats() {
    if (!MpiParallel()) return true;
    const std::vector<int64_t> overflowed = MpiGather(TermStatsOverflowed());
    if (MpiRank() > 0) {
        // Pieces of whole records.
        const std::vector<TermStat>& table = TermStatsTable();
        constexpr size_t piece = size_t(1) << 22;
        for (size_t at = 0; at < table.size(); at += piece)
            MpiSendPiece(&table[at], std::min(piece, table.size() - at) * sizeof(TermStat));
        MpiSendEnd();
        return false;
    }
    // A rank whose table filled up dropped terms that one process would
    // have counted when an earlier rank had recorded them.
    for (size_t r = 1; r < overflowed.size(); ++r)
        if (overflowed[r])
            Fatal(
                "Error: rank %zu met more distinct terms than TERMSTATS-SIZE (%s) in its run of "
                "the input files, so the merged statistics would miss counts one process makes; "
                "raise TERMSTATS-SIZE or run termstats on fewer ranks\n",
                r, Config("TERMSTATS-SIZE"));
    static_assert(sizeof(TermStat) == TERMSTAT_RECORD_BYTES);
    MpiReceivePieces([](int32_t, std::vector<unsigned char>& piece) {
        std::vector<TermStat> records(piece.size() / sizeof(TermStat));
        memcpy(records.data(), piece.data(), records.size() * sizeof(TermStat));
        MergeTermStats(records.data(), records.size());
    });
    return true;
}

}  // namespace

void RunIndex() {
    ReportStart();
    ProgressBeginDocuments("index");
    const char* path = Config("SIGNATURE-PATH");
    struct stat st;
    const bool file_existed = path && stat(path, &st) == 0;
    run_collection(indexfile);
    SignatureWriteHeld(single_cache);
    Flush_Threaded();
    ProgressEnd();
    ReportDroppedTotal();
    ReportEqualNames(SignatureSettings().max_docname_length);
    const RunCounts counts = counts_of_all_ranks();
    if (!join_signature_parts()) return;
    const uint64_t written = SignaturesWritten();
    if (written == 0) no_signature_written(counts, file_existed);
    // The signature file and the files that describe it are all written and
    // synced before any is renamed, so that a run stopped between them
    // leaves few mixed sets, each told apart by its fingerprint.
    OutputHoldCommits();
    SignatureClose();
    commit_term_file();
    WriteAnalysisSettings();
    OutputPlaceHeld();
    fprintf(stderr, "Index summary: %llu %s written to %s; %s\n", (unsigned long long)written,
            written == 1 ? "signature" : "signatures", Config("SIGNATURE-PATH"),
            ReportSummary(counts, SignatureSettings().max_docname_length).c_str());
}

void RunTermStats() {
    ReportStart();
    ProgressBeginDocuments("termstats");
    if (MpiRank() == 0) OpenStatsOutput();
    run_collection(addstats);
    ProgressEnd();
    ReportDroppedTotal();
    const RunCounts counts = counts_of_all_ranks();
    if (!join_term_stats()) return;
    WriteStats();
    // The documents that count in doc_freq: those holding a term.
    WriteStatsDocuments(counts.documents - counts.skipped[SKIP_NO_TERM]);
    const TermStatsCounts stats = TermStatsSummary();
    fprintf(stderr,
            "Termstats summary: %lld distinct terms, %lld of them recorded and %lld not (beyond "
            "TERMSTATS-SIZE %d); %lld written to %s (the recorded terms seen in more than one "
            "document); %s\n",
            (long long)(stats.recorded + stats.not_recorded), (long long)stats.recorded,
            (long long)stats.not_recorded, stats.size, (long long)stats.written, stats.path.c_str(),
            ReportSummary(counts, 0).c_str());
}
