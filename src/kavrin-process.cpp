#include "kavrin-process.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string_view>
#include <vector>

#include "kavrin-config.h"
#include "kavrin-document.h"
#include "kavrin-forward.h"
#include "kavrin-hugepages.h"
#include "kavrin-progress.h"
#include "kavrin-runreport.h"
#include "kavrin-signature.h"
#include "kavrin-sigwriter.h"
#include "kavrin-stats.h"
#include "kavrin-stem.h"
#include "kavrin-stop.h"
#include "kavrin-termscan.h"
#include "kavrin-termvector.h"
#include "kavrin-workers.h"
#include "superfasthash.h"

namespace {

enum SplitType { SPLIT_NONE = 0, SPLIT_HARD = 1, SPLIT_SENTENCE = 2 };

struct ProcessConfig {
    CharClasses classes;
    int split_type = SPLIT_NONE;
    int32_t split_min = 0;  // compared as unsigned
    int32_t split_max = 0;  // compared as unsigned
    int filter = FILTER_NONE;
    int term_weights = 0;
    bool term_file = false;           // each signature carries its term-file record
    size_t vocabulary_words = 32768;  // what each thread's word memory keeps
    int32_t max_document_bytes = 0;   // MAX-DOCUMENT-BYTES: text of one document indexed
};

ProcessConfig cfg;

// Lower-cases and stems `term` (len bytes, in a buffer of TERM_MAX + 1)
// in place; false for a stop word. Updates len.
bool normalise(char* term, size_t& len) {
    for (size_t i = 0; i < len; ++i)
        if (term[i] >= 'A' && term[i] <= 'Z') term[i] = char(term[i] - 'A' + 'a');
    len = StemLength(term, len);
    return !IsStopword(std::string_view(term, len));
}

// Hash of a term held in a fully initialised buffer of TERM_MAX + 1 bytes:
// eight bytes at a time, the bytes past the end masked off.
// `head` is the first eight bytes, zero past the end, when the caller has
// them in a register (the scan builds them as it goes: reading back bytes
// just stored one by one as one word would stall).
uint64_t term_hash(const char* term, size_t len, uint64_t head) {
    constexpr uint64_t k = 0x9e3779b97f4a7c15ull;
    uint64_t h = len * k;
    for (size_t i = 0; i < len; i += 8) {
        uint64_t w = head;
        if (i > 0) {
            std::memcpy(&w, term + i, 8);
            if (len - i < 8) w &= ~0ull >> (8 * (8 - (len - i)));
        }
        h = (h ^ w) * k;
        h ^= h >> 32;
    }
    return h;
}

// `len` >= 1. Without a branch: whether a word is shorter than eight bytes
// is as good as random in text.
uint64_t head_of(const char* term, size_t len) {
    uint64_t w;
    std::memcpy(&w, term, 8);
    return w & (~0ull >> (8 * (8 - std::min<size_t>(len, 8))));
}

uint64_t term_hash(const char* term, size_t len) {
    return len ? term_hash(term, len, head_of(term, len)) : term_hash(term, 0, 0);
}

// The word memory's tables are read at random for every run. One thread's
// are about a megabyte each, on huge pages; a worker's, half that,
// stay on small pages.
template <class T>
using WordTable = std::vector<T, HugePageAllocator<T, HOT_TABLE_BYTES>>;

// Open-addressing index of 32-bit values (0: free) with linear probing
// over a power-of-two array; the caller compares keys.
struct ProbeIndex {
    WordTable<uint32_t> cells;
    size_t used = 0;

    void reset(size_t size) {
        cells.assign(size, 0);
        used = 0;
    }
    size_t mask() const { return cells.size() - 1; }
};

// Every distinct word a thread has met, across documents: what a raw run
// becomes (its normalised term, or a stop word), and for each normalised
// term an identifier with the term's text and SuperFastHash. A word seen
// before is thus lower-cased, stemmed, looked up in the stop list and
// hashed once, and a segment's term table is an array indexed by term
// identifier. Rebuilt whenever the stemmer or the stop list changes, and
// renewed between documents once it holds many words.
struct Vocabulary {
    size_t keep = 0;  // words kept across documents: cfg.vocabulary_words

    // Small records, their bytes in `bytes`, so that probing stays in few
    // cache lines.
    struct Form {       // a raw run
        uint64_t hash;  // term_hash of the raw bytes
        int32_t term;   // identifier of its term, -1: a stop word
        uint32_t at;    // its bytes in `bytes`
        uint32_t length;
    };
    struct Term {
        uint32_t hash;  // term_hash of the text, its low half
        uint32_t sfh;   // SuperFastHash of the text
        uint32_t at;    // its text and a NUL in `bytes`
        uint32_t length;
        // The segment's entry of the term: seen_at is valid while seen_in
        // is the current segment's number (one record, one cache line).
        uint32_t seen_in;
        uint32_t seen_at;
        uint32_t met;              // occurrences since the vocabulary was last renewed
        int32_t vector_slot = -1;  // TermEntry::vector_slot
    };

    int stemmer = -1;
    size_t stopwords = 0;
    WordTable<Form> forms;
    // The index of forms: the common hit is decided by one cell holding
    // the form's first eight bytes, a tag of its hash and length, and its
    // term; longer forms compare the rest with their bytes at
    // form_bytes_of_cell.
    struct FormCell {
        uint64_t head;  // the first eight bytes, zero past the end
        uint32_t tag;   // hash bits above the length byte; 0: a free cell
        int32_t term;
    };
    WordTable<FormCell> form_cells;
    size_t form_mask = 0;  // form_cells.size() - 1, read for every run
    WordTable<uint32_t> form_bytes_of_cell;
    size_t form_cells_used = 0;
    WordTable<Term> terms;
    ProbeIndex term_index;  // term identifier + 1
    WordTable<char> bytes;
    uint32_t segment = 1;
    // The previous cycle's records while a renewal copies what it keeps:
    // both sets keep their storage from cycle to cycle, so that a renewal
    // takes no fresh pages from the system.
    WordTable<Term> old_terms;
    WordTable<Form> old_forms;
    WordTable<char> old_bytes;

    void clear() {
        forms.clear();
        terms.clear();
        bytes.clear();
        reset_form_index(2 * keep);
        form_cells_used = 0;
        term_index.reset(4 * keep);
        segment = 1;
        // Room for what a renewal keeps and the words after it, once.
        forms.reserve(keep + keep / 4);
        terms.reserve(keep + keep / 4);
        bytes.reserve(24 * keep);
    }

    // Called before each document.
    void prepare() {
        if (stemmer != currentStemmer || stopwords != StopwordCount() ||
            keep != cfg.vocabulary_words) {
            keep = cfg.vocabulary_words;
            clear();
            stemmer = currentStemmer;
            stopwords = StopwordCount();
        } else if (forms.size() > keep || terms.size() > keep) {
            renew();
        }
    }

    // Starts again from the terms met most since the last start, the forms
    // that make them and the forms of stop words: the common words of the
    // language stay learnt (most lookups are theirs), the rare ones go.
    void renew() {
        const size_t hot = keep / 4;
        std::vector<uint32_t> met(terms.size());
        for (size_t k = 0; k < terms.size(); ++k) met[k] = terms[k].met;
        uint32_t least = 2;  // a term met once is not common
        if (met.size() > hot) {
            std::nth_element(met.begin(), met.begin() + hot, met.end(), std::greater<>());
            least = std::max(least, met[hot] + 1);
        }
        old_terms.swap(terms);
        old_forms.swap(forms);
        old_bytes.swap(bytes);
        clear();
        std::vector<int32_t> renumbered(old_terms.size(), -1);
        for (size_t k = 0; k < old_terms.size(); ++k) {
            const Term& t = old_terms[k];
            if (t.met < least) continue;
            renumbered[k] = int32_t(terms.size());
            add_term(&old_bytes[t.at], t.length, t.hash, t.sfh,
                     find(term_index, terms, t.hash, [](const Term&) { return false; }));
            terms.back().vector_slot = t.vector_slot;
        }
        size_t stop_forms = 0;
        for (const Form& f : old_forms) {
            const bool stop = f.term < 0;
            if (stop ? ++stop_forms > hot : renumbered[size_t(f.term)] < 0) continue;
            add_form(&old_bytes[f.at], f.length, f.hash, stop ? -1 : renumbered[size_t(f.term)]);
        }
    }

    template <typename Record, typename Same>
    static uint32_t* find(ProbeIndex& index, const WordTable<Record>& records, uint32_t hash,
                          Same same) {
        for (size_t i = size_t(hash) & index.mask();; i = (i + 1) & index.mask()) {
            uint32_t& cell = index.cells[i];
            if (cell == 0) return &cell;
            const Record& r = records[cell - 1];
            if (r.hash == hash && same(r)) return &cell;
        }
    }

    // A document with more words than the index holds at half load doubles it.
    template <typename Record>
    static void grow(ProbeIndex& index, const WordTable<Record>& records) {
        if (2 * (index.used + 1) <= index.cells.size()) return;
        index.reset(2 * index.cells.size());
        for (size_t k = 0; k < records.size(); ++k) {
            size_t i = size_t(records[k].hash) & index.mask();
            while (index.cells[i] != 0) i = (i + 1) & index.mask();
            index.cells[i] = uint32_t(k + 1);
        }
        index.used = records.size();
    }

    uint32_t store(const char* data, size_t n) {
        const size_t at = bytes.size();
        bytes.insert(bytes.end(), data, data + n);
        return uint32_t(at);
    }

    int32_t term_of(const char* text, size_t len) {
        const uint32_t hash = uint32_t(term_hash(text, len));
        auto same = [&](const Term& t) {
            return t.length == len && std::memcmp(&bytes[t.at], text, len) == 0;
        };
        uint32_t* cell = find(term_index, terms, hash, same);
        if (*cell) return int32_t(*cell - 1);
        return add_term(text, len, hash, SuperFastHash(text, int(len)), cell);
    }

    // A new term, at the free index cell `cell`.
    int32_t add_term(const char* text, size_t len, uint32_t hash, uint32_t sfh, uint32_t* cell) {
        Term& t = terms.emplace_back();
        t.hash = hash;
        t.sfh = sfh;
        t.length = uint32_t(len);
        t.at = store(text, len);
        bytes.push_back('\0');
        *cell = uint32_t(terms.size());
        ++term_index.used;
        grow(term_index, terms);
        return int32_t(terms.size() - 1);
    }

    static uint32_t tag_of(uint64_t hash, size_t len) {
        return (uint32_t(hash >> 32) & ~0xFFu) | uint32_t(len);  // len >= 1: never 0
    }

    // The cell of the raw run, or the free cell where it belongs.
    size_t form_cell(const char* run, size_t len, uint64_t head, uint64_t hash) const {
        const uint32_t tag = tag_of(hash, len);
        for (size_t i = size_t(hash) & form_mask;; i = (i + 1) & form_mask) {
            const FormCell& c = form_cells[i];
            if (c.tag == 0) return i;
            if (c.tag == tag && c.head == head &&
                (len <= 8 || std::memcmp(&bytes[form_bytes_of_cell[i] + 8], run + 8, len - 8) == 0))
                return i;
        }
    }

    // An empty index of forms of `cells` cells, a power of two.
    void reset_form_index(size_t cells) {
        form_cells.assign(cells, FormCell{0, 0, 0});
        form_mask = cells - 1;
        form_bytes_of_cell.assign(cells, 0);
    }

    void place_form(size_t form) {
        const Form& f = forms[form];
        size_t i = size_t(f.hash) & form_mask;
        while (form_cells[i].tag != 0) i = (i + 1) & form_mask;
        form_cells[i] = FormCell{head_of(&bytes[f.at], f.length), tag_of(f.hash, f.length), f.term};
        form_bytes_of_cell[i] = f.at;
    }

    // Starts loading the cell where a raw run of term_hash `hash` is looked up.
    void prefetch(uint64_t hash) const {
        __builtin_prefetch(&form_cells[size_t(hash) & form_mask]);
    }

    // The term identifier of the raw run (len bytes, readable in whole
    // words up to its end; its term_hash `hash`), -1 for a stop word.
    int32_t lookup(const char* run, size_t len, uint64_t head) {
        return lookup(run, len, head, term_hash(run, len, head));
    }
    int32_t lookup(const char* run, size_t len, uint64_t head, uint64_t hash) {
        const size_t cell = form_cell(run, len, head, hash);
        if (form_cells[cell].tag != 0) return form_cells[cell].term;
        char text[TERM_MAX + 1];
        std::memcpy(text, run, len);
        text[len] = '\0';
        size_t text_len = len;
        const int32_t term = normalise(text, text_len) ? term_of(text, text_len) : -1;
        add_form(run, len, hash, term);
        return term;
    }

    // A new form, not in the index yet.
    void add_form(const char* run, size_t len, uint64_t hash, int32_t term) {
        Form& f = forms.emplace_back();
        f.hash = hash;
        f.term = term;
        f.length = uint32_t(len);
        f.at = store(run, len);
        bytes.insert(bytes.end(), 8, '\0');  // a short form's head reads eight bytes
        // The memory is renewed between documents once it holds `keep`
        // forms, which fill half the cells; the index doubles only when a
        // document brings another quarter of that, not whenever one crosses
        // the mark before its renewal.
        if (8 * (form_cells_used + 1) > 5 * form_cells.size()) {
            reset_form_index(2 * form_cells.size());
            for (size_t k = 0; k < forms.size(); ++k) place_form(k);
        } else {
            place_form(forms.size() - 1);
        }
        ++form_cells_used;
    }
};

thread_local Vocabulary vocabulary;

// A segment's distinct terms: entries in order of first occurrence, each
// found through the vocabulary's identifier of its term.
struct TermTable {
    std::vector<TermEntry> entries;  // the first `count` are the segment's; storage is reused
    std::vector<uint32_t> ids;       // each entry's term identifier
    size_t count = 0;

    // Records one occurrence of term `id` found at `start` as a run of n
    // characters.
    void add(Vocabulary& v, int32_t id, int32_t start, int32_t n) {
        Vocabulary::Term& t = v.terms[size_t(id)];
        ++t.met;
        if (t.seen_in == v.segment) {
            TermEntry& e = entries[t.seen_at];
            ++e.count;
            if (start < e.offset_begin) e.offset_begin = start;
            if (start + n > e.offset_end) e.offset_end = start + n;
            return;
        }
        t.seen_in = v.segment;
        t.seen_at = uint32_t(count);
        if (count == entries.size()) {
            entries.emplace_back();
            ids.push_back(0);
        }
        ids[count] = uint32_t(id);
        TermEntry& e = entries[count++];
        e.count = 1;
        e.offset_begin = start;
        e.offset_end = start + n;
        e.length = t.length;
        e.hash = t.sfh;
    }

    // Points the entries at their texts and vector slots, which stay where
    // they are until the vocabulary learns another word.
    void point_at_terms(Vocabulary& v) {
        for (size_t i = 0; i < count; ++i) {
            Vocabulary::Term& t = v.terms[ids[i]];
            entries[i].term = &v.bytes[t.at];
            entries[i].vector_slot = &t.vector_slot;
        }
    }

    void clear(Vocabulary& v) {
        count = 0;
        if (++v.segment == 0) {  // the numbers wrapped: forget every mark
            for (Vocabulary::Term& t : v.terms) t.seen_in = 0;
            v.segment = 1;
        }
    }
};

// One per thread, so that its storage serves every segment of every document.
thread_local TermTable segment_terms;

struct Scan {
    Vocabulary& vocabulary = ::vocabulary;
    TermTable& table = segment_terms;
    char run[TERM_MAX + 1] = {0};  // the open run; holding TERM_MAX + 1 means too long
    uint32_t len = 0;
    int32_t start = 0;
    SegmentHandler handler;
    void* context;
};

// `head`: the run's first eight bytes, zero past its end.
void end_run(Scan& s, uint64_t head) {
    if (s.len <= uint32_t(TERM_MAX)) {
        s.run[s.len] = '\0';
        const int32_t id = s.vocabulary.lookup(s.run, s.len, head);
        if (id >= 0) s.table.add(s.vocabulary, id, s.start, int32_t(s.len));
    }
    s.len = 0;
}

void end_segment(Scan& s) {
    if (s.table.count == 0) return;
    s.table.point_at_terms(s.vocabulary);
    s.handler(s.context, s.table.entries.data(), s.table.count);
    s.table.clear(s.vocabulary);
}

template <int Filter>
void scan(const unsigned char* text, size_t length, int split_type, Scan& s) {
    const uint32_t split_min = uint32_t(cfg.split_min);
    const uint32_t split_max = uint32_t(cfg.split_max);
    MarkupState markup;
    uint64_t head = 0;  // the open run's first eight bytes
    for (size_t p = 0; p < length; ++p) {
        const unsigned char c = text[p];
        const bool term_char =
            filtered_term_char<Filter>(markup, cfg.classes.charmask, text, p, length);
        if (term_char) {
            if (s.len == 0) {
                s.start = int32_t(p);
                head = 0;
            }
            if (s.len < 8) head |= uint64_t(c) << (8 * s.len);
            if (s.len <= uint32_t(TERM_MAX)) s.run[s.len++] = char(c);
        } else if (s.len) {
            end_run(s, head);
        }
        if (split_type != SPLIT_NONE) {
            if (split_type == SPLIT_SENTENCE && c == '.' && uint32_t(s.table.count) >= split_min)
                end_segment(s);
            if (uint32_t(s.table.count) >= split_max) end_segment(s);
        }
    }
    if (s.len) end_run(s, head);
    end_segment(s);
}

// Without markup and without segment splits a document is only its runs of
// term characters, found by RunFinder (the general scan above tests every
// byte for both). Runs are hashed RUNS_AHEAD runs before they are looked up,
// so that their vocabulary cells are on their way meanwhile. They are read
// in place, in whole words past their ends; a run that ends within a word
// of the end of the text is read from a copy of its last bytes, followed by
// zeros.
constexpr size_t RUNS_AHEAD = 4;

void scan_runs(const unsigned char* text, size_t length, Scan& s) {
    struct Run {
        const char* bytes;
        size_t start, len;
        uint64_t head, hash;
    };
    // Such a run starts in the last TERM_MAX + 8 bytes.
    constexpr size_t TAIL = size_t(TERM_MAX) + 8;
    const size_t tail_at = length > TAIL ? length - TAIL : 0;
    char tail[TAIL + 8] = {};
    std::memcpy(tail, text + tail_at, length - tail_at);
    RunFinder runs(cfg.classes, text, length);
    auto next = [&](Run& run) {
        size_t start, end;
        while (runs.next(start, end)) {
            const size_t len = end - start;
            if (len > size_t(TERM_MAX)) continue;  // too long to be a term
            const char* word = start + ((len + 7) & ~size_t(7)) > length
                                   ? tail + (start - tail_at)
                                   : reinterpret_cast<const char*>(text) + start;
            run = Run{word, start, len, head_of(word, len), 0};
            run.hash = term_hash(word, len, run.head);
            s.vocabulary.prefetch(run.hash);
            return true;
        }
        return false;
    };
    Run ahead[RUNS_AHEAD];
    size_t queued = 0;
    while (queued < RUNS_AHEAD && next(ahead[queued])) ++queued;
    for (size_t k = 0; queued > 0; k = (k + 1) % RUNS_AHEAD) {
        Run& current = ahead[k];
        const int32_t id =
            s.vocabulary.lookup(current.bytes, current.len, current.head, current.hash);
        if (id >= 0) s.table.add(s.vocabulary, id, int32_t(current.start), int32_t(current.len));
        if (!next(current)) --queued;  // the text holds no more runs
    }
    end_segment(s);
}

struct IndexTarget {
    SignatureCache* cache;
    Document* doc;
    bool any_term = false;  // a segment held a term
};

// Lookups in large tables are started this many terms ahead: the table's
// cell PREFETCH_INDEX terms ahead, what the cell points to PREFETCH_SLOT.
constexpr size_t PREFETCH_INDEX = 8, PREFETCH_SLOT = 4;

// One segment becomes one signature of the document.
void createsig(void* context, const TermEntry* entries, size_t count) {
    IndexTarget* target = static_cast<IndexTarget*>(context);
    target->any_term = true;
    Signature* sig = NewSignature(target->doc->docid);
    int32_t total = 0;
    for (size_t i = 0; i < count; ++i) total += entries[i].count;
    // The cache lookups of later terms are started ahead.
    for (size_t i = 0; i < count; ++i) {
        if (i + PREFETCH_INDEX < count) {
            const TermEntry& e = entries[i + PREFETCH_INDEX];
            TermCachePrefetch(target->cache, e.hash, *e.vector_slot, false);
        }
        if (i + PREFETCH_SLOT < count) {
            const TermEntry& e = entries[i + PREFETCH_SLOT];
            TermCachePrefetch(target->cache, e.hash, *e.vector_slot, true);
        }
        const TermEntry& e = entries[i];
        SignatureAddHashed(target->cache, sig, e.term, e.length, e.hash, e.vector_slot, e.count,
                           total, e.offset_begin, e.offset_end, cfg.term_weights);
    }
    if (cfg.term_file) {
        thread_local std::vector<ForwardTerm> terms;
        terms.resize(count);
        for (size_t i = 0; i < count; ++i) terms[i] = {entries[i].hash, entries[i].count};
        ForwardEncodeRecord(terms, total, sig->terms);
    }
    target->doc->total_terms = total;
    target->doc->unique_terms = int32_t(count);
    SignatureSetValues(sig, target->doc);
    SignatureWrite(target->cache, sig);
}

void add_stats(void* context, const TermEntry* entries, size_t count) {
    static_cast<IndexTarget*>(context)->any_term = true;
    // As in createsig: the table's cell, then the term's record, ahead.
    for (size_t i = 0; i < count; ++i) {
        if (i + PREFETCH_INDEX < count) TermStatPrefetch(entries[i + PREFETCH_INDEX].hash, false);
        if (i + PREFETCH_SLOT < count) TermStatPrefetch(entries[i + PREFETCH_SLOT].hash, true);
        AddTermStatHash(entries[i].hash, entries[i].count);
    }
}

}  // namespace

void FillCharmask(const char* value, int32_t table[256]) {
    bool alpha = value && (text_iequal(value, "alpha") || text_iequal(value, "alnum"));
    bool digit = value && text_iequal(value, "alnum");
    bool all = value && text_iequal(value, "all");
    for (int c = 0; c < 256; ++c) {
        bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        table[c] =
            (alpha && letter) || (digit && c >= '0' && c <= '9') || (all && c >= 0x21 && c <= 0x7e);
    }
}

bool NormaliseTerm(char* term) {
    size_t len = std::strlen(term);
    return normalise(term, len);
}

void ForEachQueryTerm(const char* text, const int32_t charmask[256],
                      const std::function<void(char* term, size_t length)>& take) {
    char term[TERM_MAX + 1];
    size_t length = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text);; ++p) {
        if (*p != 0 && charmask[*p] != 0) {
            if (length < sizeof term - 1) term[length] = char(*p);
            ++length;
            continue;
        }
        if (length > 0 && length < sizeof term) {
            term[length] = '\0';
            if (normalise(term, length)) take(term, length);
        }
        length = 0;
        if (*p == 0) break;
    }
}

namespace {

template <int Filter>
void for_each_run(const unsigned char* text, size_t length,
                  const std::function<void(size_t start, size_t end)>& take) {
    MarkupState markup;
    size_t start = 0;
    bool open = false;
    for (size_t p = 0; p < length; ++p) {
        const bool term_char =
            filtered_term_char<Filter>(markup, cfg.classes.charmask, text, p, length);
        if (term_char && !open) start = p;
        if (!term_char && open) take(start, p);
        open = term_char;
    }
    if (open) take(start, length);
}

}  // namespace

void ForEachRun(const char* text, size_t length, bool filtered,
                const std::function<void(size_t start, size_t end)>& take) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    if (filtered && cfg.filter == FILTER_XML)
        for_each_run<FILTER_XML>(bytes, length, take);
    else if (filtered && cfg.filter == FILTER_MARKUP)
        for_each_run<FILTER_MARKUP>(bytes, length, take);
    else
        for_each_run<FILTER_NONE>(bytes, length, take);
}

int32_t MaxDocumentBytes() { return cfg.max_document_bytes; }

void Process_InitCfg() {
    FillCharmask(Config("CHARMASK"), cfg.classes.charmask);
    cfg.classes.ranges = ranges_of(cfg.classes.charmask);
    if (ConfigIs("SPLIT-TYPE", "hard"))
        cfg.split_type = SPLIT_HARD;
    else if (ConfigIs("SPLIT-TYPE", "sentence"))
        cfg.split_type = SPLIT_SENTENCE;
    else
        cfg.split_type = SPLIT_NONE;
    if (cfg.split_type != SPLIT_NONE) {
        for (const char* key : {"SPLIT-MAX", "SPLIT-MIN"})
            if (!Config(key))
                Fatal("%s is required when SPLIT-TYPE is %s\n", key, Config("SPLIT-TYPE"));
        cfg.split_max = ConfigInt("SPLIT-MAX", 0);
        cfg.split_min = ConfigInt("SPLIT-MIN", 0);
    }
    cfg.filter = ConfigIs("TARGET-FORMAT-FILTER", "xml")      ? FILTER_XML
                 : ConfigIs("TARGET-FORMAT-FILTER", "markup") ? FILTER_MARKUP
                                                              : FILTER_NONE;
    // One thread keeps 32768 words (above 97 % of the occurrences in English
    // text); each of several threads keeps 16384. Their memories are read at
    // random side by side in the processor's shared cache, where a larger
    // memory's misses cost more than relearning the words a smaller one
    // forgets. A power of two, the size of the word memory's index.
    cfg.vocabulary_words = IndexingThreads() > 1 ? 16384 : 32768;
    cfg.term_weights = ConfigIs("TALVEN-TERMWEIGHTS", "true") ? 1 : 0;
    cfg.term_file = Config("FORWARD-PATH") != nullptr;
    // One document's distinct terms are held at once: about 18 bytes of
    // memory per byte of text that is all distinct terms.
    cfg.max_document_bytes = ConfigInt("MAX-DOCUMENT-BYTES", 64 << 20);
    if (cfg.max_document_bytes < 1)
        Fatal("Error: MAX-DOCUMENT-BYTES must be 1 or more, not %s\n",
              Config("MAX-DOCUMENT-BYTES"));
}

void ExtractTerms(const char* text, size_t length, bool segmented, SegmentHandler handler,
                  void* context) {
    Scan s;
    s.handler = handler;
    s.context = context;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text ? text : "");
    int split_type = segmented ? cfg.split_type : SPLIT_NONE;
    try {
        vocabulary.prepare();
        if (cfg.filter == FILTER_XML)
            scan<FILTER_XML>(bytes, text ? length : 0, split_type, s);
        else if (cfg.filter == FILTER_MARKUP)
            scan<FILTER_MARKUP>(bytes, text ? length : 0, split_type, s);
        else if (split_type == SPLIT_NONE)
            scan_runs(bytes, text ? length : 0, s);
        else
            scan<FILTER_NONE>(bytes, text ? length : 0, split_type, s);
    } catch (const std::bad_alloc&) {
        Fatal(
            "Error: out of memory while making the terms of a text of %zu bytes; lower "
            "MAX-DOCUMENT-BYTES (now %d) or the thread counts, or free memory\n",
            length, cfg.max_document_bytes);
    }
}

void ProcessFile(SignatureCache* cache, Document* doc) {
    ProgressTick(doc->docid);
    if (doc->text_length > cfg.max_document_bytes) {
        fprintf(stderr,
                "Warning: document %s holds %d bytes of text, more than MAX-DOCUMENT-BYTES %d: "
                "only its first %d bytes are indexed\n",
                doc->docid ? doc->docid : "", doc->text_length, cfg.max_document_bytes,
                cfg.max_document_bytes);
        doc->text_length = cfg.max_document_bytes;
    }
    IndexTarget target{cache, doc};
    if (cache)
        ExtractTerms(doc->text, size_t(doc->text_length), true, createsig, &target);
    else
        ExtractTerms(doc->text, size_t(doc->text_length), false, add_stats, &target);
    if (!target.any_term) ReportSkipped(SKIP_NO_TERM);
    FreeDocument(doc);
}
