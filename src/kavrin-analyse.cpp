/*
 * Prints a tab-separated table with a row for each run of term characters in one text, showing how
 * that run is lowered, stemmed, stopped, counted and weighted. RunAnalyse takes either a query
 * text or the name of a document. For a document, find_document walks the input files and look_at
 * copies the match into the shared `search` state. ExtractTerms then delivers the document's
 * segments through take_segment before print_runs scans the same bytes again, so both work with
 * the same offsets. The table goes to stdout, the summary and warnings to stderr.
 */
#include "kavrin-analyse.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kavrin-config.h"
#include "kavrin-document.h"
#include "kavrin-fatal.h"
#include "kavrin-filerw.h"
#include "kavrin-index.h"
#include "kavrin-process.h"
#include "kavrin-readers.h"
#include "kavrin-signature.h"
#include "kavrin-sigsettings.h"
#include "kavrin-stats.h"
#include "kavrin-stem.h"
#include "superfasthash.h"

namespace {

// Bytes of a break shown before it is cut short with "...".
constexpr size_t kBreakShown = 32;

// Printable ASCII as it is, a backslash doubled, every other byte (blanks,
// controls, non-ASCII) and the quote that encloses a break as \xNN: a line
// stays one line of visible bytes.
std::string escaped(std::string_view bytes) {
    std::string out;
    for (const unsigned char c : bytes) {
        // The backslash is doubled so that a literal \x09 in the text, shown as \\x09, cannot be
        // mistaken for an escaped tab, shown as \x09.
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\x22";
        } else if (c > 0x20 && c < 0x7f) {
            out += char(c);
        } else {
            // Four visible characters and the terminating null.
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02X", unsigned(c));
            out += hex;
        }
    }
    return out;
}

bool white_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// One segment's distinct terms, as index weighs them into its signature.
struct Segment {
    // Starting at SIZE_MAX and 0 lets the first term set both bounds through min and max.
    size_t begin = SIZE_MAX, end = 0;  // from the first term's start to the last one's end
    int32_t length = 0;                // its terms: the dl of the weights
    std::vector<std::pair<std::string, int32_t>> terms;  // term, tf
};

// Callback for ExtractTerms; `context` must point to the vector of segments, and each call appends
// one. Terms are copied by pointer and length, so the result does not depend on `entries` after
// the call.
void take_segment(void* context, const TermEntry* entries, size_t count) {
    auto* segments = static_cast<std::vector<Segment>*>(context);
    Segment& s = segments->emplace_back();
    for (size_t i = 0; i < count; ++i) {
        const TermEntry& e = entries[i];
        s.begin = std::min(s.begin, size_t(e.offset_begin));
        s.end = std::max(s.end, size_t(e.offset_end));
        s.length += e.count;
        s.terms.emplace_back(std::string(e.term, e.length), e.count);
    }
    // print_runs finds terms by binary search, which needs this order.
    std::sort(s.terms.begin(), s.terms.end());
}

// Each run falls into exactly one of the last three counts, so runs = terms + stop + long_runs.
struct Counts {
    long long runs = 0, terms = 0, stop = 0, long_runs = 0;
};

std::string number_or_dash(int32_t value) { return value < 0 ? "-" : std::to_string(value); }

// The lines of `text`; `segments` null: a query text, whose every term
// occurrence is added once with tf 1.
Counts print_runs(std::string_view text, const std::vector<Segment>* segments) {
    struct Run {
        size_t start, end;
    };
    // The runs are gathered first because the break column of a row needs the start of the
    // following run.
    std::vector<Run> runs;
    ForEachRun(text.data(), text.size(), segments != nullptr, [&](size_t start, size_t end) {
        runs.push_back({start, end});
    });
    const int weighted = ConfigIs("TALVEN-TERMWEIGHTS", "true") ? 1 : 0;
    Counts counts;
    // Moves only forward: the runs are taken in text order, so one pass over the segments serves
    // them all.
    size_t segment = 0;
    fputs("offset\traw\tlower\tstem\tresult\ttf\tweight\tdf\tcf\tbreak\n", stdout);
    for (size_t i = 0; i < runs.size(); ++i) {
        const Run& run = runs[i];
        const size_t length = run.end - run.start;
        const std::string_view raw = text.substr(run.start, length);
        ++counts.runs;
        // The defaults describe a run that is too long; a shorter one replaces them as far as it
        // gets, so a stop word still shows "-" from tf to cf.
        std::string lower = "-", stem = "-", result = "long", tf = "-", weight = "-", df = "-",
                    cf = "-";
        // This bound also keeps the copy into `term`, with its null, inside TERM_MAX + 1 bytes.
        if (length <= size_t(TERM_MAX)) {
            lower.assign(raw);
            for (char& c : lower)
                if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
            char term[TERM_MAX + 1];
            memcpy(term, raw.data(), length);
            term[length] = '\0';
            // Rewrites `term` in place, so the stem is read from the same buffer afterwards, for
            // stop words too.
            const bool kept = NormaliseTerm(term);
            stem = term;
            result = kept ? "term" : "stop";
            if (kept) {
                int32_t count = 1, dl = QUERY_LENGTH;
                // A document without segments has nothing to index below; count 0 leaves the
                // weight as "-".
                if (segments && segments->empty()) {
                    count = 0;
                } else if (segments) {
                    // Segment ends are exclusive: with ends 100 and 250, a run starting at 100
                    // moves on to the second segment. The last segment is never passed, so the
                    // index stays valid.
                    while (segment + 1 < segments->size() && (*segments)[segment].end <= run.start)
                        ++segment;
                    const Segment& s = (*segments)[segment];
                    // INT32_MIN sorts before any real count, so the search for "cat" lands on
                    // ("cat", 3) itself and not behind it.
                    const auto at = std::lower_bound(s.terms.begin(), s.terms.end(),
                                                     std::make_pair(stem, INT32_MIN));
                    count = at != s.terms.end() && at->first == stem ? at->second : 0;
                    dl = s.length;
                }
                tf = std::to_string(count);
                if (count > 0)
                    weight = std::to_string(SignatureTermWeight(term, count, dl, weighted));
                // Statistics are kept for the bare term of a weighted "term:factor".
                const char* colon = weighted ? strchr(term, ':') : nullptr;
                // With weighting on, "cat:3" is looked up as "cat"; with it off, the whole stem is
                // hashed.
                const std::string bare = colon ? std::string(term, size_t(colon - term)) : stem;
                const uint32_t hash = SuperFastHash(bare.c_str(), int(bare.size()));
                df = number_or_dash(TermDocFrequencyHash(hash));
                cf = number_or_dash(TermFrequencyStatsHash(hash));
            }
            ++(kept ? counts.terms : counts.stop);
        } else {
            ++counts.long_runs;
        }
        // A word broken into runs: the bytes between this run and the next
        // one, when none of them is white space.
        std::string broken = "-";
        // The last run has no successor and keeps "-". A single blank anywhere in the gap means
        // two separate words rather than a broken one.
        if (i + 1 < runs.size()) {
            const std::string_view gap = text.substr(run.end, runs[i + 1].start - run.end);
            if (std::none_of(gap.begin(), gap.end(),
                             [](char c) { return white_space((unsigned char)c); }))
                broken = "\"" +
                         (gap.size() > kBreakShown ? escaped(gap.substr(0, kBreakShown)) + "..."
                                                   : escaped(gap)) +
                         "\"";
        }
        // The cut counts raw bytes and comes before escaping, so an escape is never split, though
        // the shown text can be up to four times as long.
        const std::string shown = length > size_t(TERM_MAX)
                                      ? escaped(raw.substr(0, size_t(TERM_MAX))) + "..."
                                      : escaped(raw);
        printf("%zu\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", run.start, shown.c_str(),
               escaped(lower).c_str(), escaped(stem).c_str(), result.c_str(), tf.c_str(),
               weight.c_str(), df.c_str(), cf.c_str(), broken.c_str());
    }
    return counts;
}

void summarise(const char* what, const Counts& counts) {
    fprintf(stderr,
            "analyse: %s: %lld runs of term characters, %lld terms, %lld stop words, %lld longer "
            "than %d bytes\n",
            what, counts.runs, counts.terms, counts.stop, counts.long_runs, TERM_MAX);
}

// The document the walk is looking for, and what it found.
struct Search {
    // Borrowed from the caller, not copied.
    const char* name = nullptr;
    size_t stored = 0;  // MAX-DOCNAME-LENGTH: a name cut to it names the document too
    bool found = false;
    std::string docid, text, file;
    long long documents = 0, files = 0;
} search;

// Takes ownership of `doc` and frees it whether or not it matches. The first match wins; later
// documents of the same file are only counted.
void look_at(Document* doc) {
    ++search.documents;
    if (!search.found && doc->docid) {
        const std::string_view id(doc->docid);
        const std::string_view want(search.name);
        // With a stored length of 32, a 40-byte identifier is also found by its first 32 bytes,
        // but not by its first 20.
        if (id == want || (search.stored > 0 && id.size() > search.stored &&
                           want.size() == search.stored && id.substr(0, search.stored) == want)) {
            search.found = true;
            search.docid = doc->docid;
            // Text and identifier are copied because the document is freed below; a negative
            // length counts as empty.
            search.text.assign(doc->text ? doc->text : "", size_t(std::max(doc->text_length, 0)));
            search.file = current_archive_path;
        }
    }
    FreeDocument(doc);
}

struct HandleCloser {
    void operator()(FileHandle* handle) const { file_close(handle); }
};

// Walks the input until the file holding the document of ANALYSE-NAME has
// been read.
void find_document(const char* name) {
    const ArchiveReader reader = getarchivereader(Config("TARGET-FORMAT"));
    if (!reader) Fatal("TARGET-FORMAT is not set: name the format of the input files\n");
    // Clears the results and counts of any earlier search.
    search = Search{};
    search.name = name;
    search.stored = size_t(std::max(SignatureSettings().max_docname_length, 0));
    char path[2048];
    // `found` is tested first, so no further path is fetched after a match; the file holding it is
    // still read to its end.
    while (!search.found && getnextfile(path)) {
        ++search.files;
        const std::unique_ptr<FileHandle, HandleCloser> handle(file_open(path));
        // Must be set before the reader runs, since look_at records it as the file of the match.
        memcpy(current_archive_path, path, strlen(path) + 1);
        reader(handle.get(), look_at);
    }
    if (!search.found)
        Fatal(
            "ANALYSE-NAME %s: no document of that name among the %lld documents of %lld input "
            "file%s; check TARGET-PATH, TARGET-FORMAT and DOCID-FORMAT, or list the stored names "
            "with kavrin info -INFO-RECORDS\n",
            name, search.documents, search.files, search.files == 1 ? "" : "s");
}

}  // namespace

void RunAnalyse() {
    const char* text = Config("ANALYSE-TEXT");
    const char* name = Config("ANALYSE-NAME");
    if (!text && !name)
        Fatal(
            "ANALYSE-TEXT and ANALYSE-NAME are not set: set ANALYSE-TEXT to a query text or "
            "ANALYSE-NAME to the identifier of a document of TARGET-PATH\n");
    if (text && name)
        Fatal(
            "ANALYSE-TEXT and ANALYSE-NAME are both set: analyse one text at a time (-unset one "
            "of them)\n");
    if (text) {
        summarise("ANALYSE-TEXT", print_runs(text, nullptr));
        return;
    }
    find_document(name);
    std::string_view body(search.text);
    const int32_t limit = MaxDocumentBytes();
    if (body.size() > size_t(limit)) {
        fprintf(stderr,
                "Warning: document %s holds %zu bytes of text, more than MAX-DOCUMENT-BYTES %d: "
                "only its first %d bytes are analysed, as index reads them\n",
                search.docid.c_str(), body.size(), limit, limit);
        // Cut before both extraction and printing, so that the table shows no run which the
        // segments could not contain.
        body = body.substr(0, size_t(limit));
    }
    std::vector<Segment> segments;
    ExtractTerms(body.data(), body.size(), true, take_segment, &segments);
    const Counts counts = print_runs(body, &segments);
    const std::string what = "document " + search.docid + " of " + search.file + " (" +
                             std::to_string(body.size()) + " bytes, " +
                             std::to_string(segments.size()) +
                             (segments.size() == 1 ? " signature)" : " signatures)");
    summarise(what.c_str(), counts);
}
