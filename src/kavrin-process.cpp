#include "kavrin-process.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "kavrin-config.h"
#include "kavrin-document.h"
#include "kavrin-progress.h"
#include "kavrin-runreport.h"
#include "kavrin-signature.h"
#include "kavrin-stats.h"
#include "kavrin-stem.h"
#include "kavrin-stop.h"

namespace {

enum SplitType { SPLIT_NONE = 0, SPLIT_HARD = 1, SPLIT_SENTENCE = 2 };

struct ProcessConfig {
    int32_t charmask[256] = {0};
    int split_type = SPLIT_NONE;
    int32_t split_min = 0;  // compared as unsigned
    int32_t split_max = 0;  // compared as unsigned
    bool xml_filter = false;
    int term_weights = 0;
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
uint64_t term_hash(const char* term, size_t len) {
    constexpr uint64_t k = 0x9e3779b97f4a7c15ull;
    uint64_t h = len * k;
    for (size_t i = 0; i < len; i += 8) {
        uint64_t w;
        std::memcpy(&w, term + i, 8);
        if (len - i < 8) w &= ~0ull >> (8 * (8 - (len - i)));
        h = (h ^ w) * k;
        h ^= h >> 32;
    }
    return h;
}

// A segment's distinct terms: entries in order of first occurrence, found
// through an open-addressing index of entry positions. Lookups allocate
// nothing; clearing keeps the storage for the document's next segment.
struct TermTable {
    std::vector<TermEntry> entries;
    std::vector<uint64_t> hashes;  // term_hash of entries[i].term
    std::vector<int32_t> slots;    // entry position or -1; size a power of two

    void rebuild(size_t size) {
        slots.assign(size, -1);
        for (size_t k = 0; k < entries.size(); ++k) {
            size_t i = hashes[k] & (size - 1);
            while (slots[i] >= 0) i = (i + 1) & (size - 1);
            slots[i] = int32_t(k);
        }
    }

    // Records one occurrence of `term` (length len) found at `start` as a
    // run of n characters.
    void add(const char* term, size_t len, int32_t start, int32_t n) {
        if (slots.empty()) rebuild(64);
        const uint64_t hash = term_hash(term, len);
        size_t mask = slots.size() - 1;
        size_t i = hash & mask;
        for (int32_t k; (k = slots[i]) >= 0; i = (i + 1) & mask) {
            TermEntry& e = entries[size_t(k)];
            if (hashes[size_t(k)] == hash && std::memcmp(e.term, term, len + 1) == 0) {
                ++e.count;
                if (start < e.offset_begin) e.offset_begin = start;
                if (start + n > e.offset_end) e.offset_end = start + n;
                return;
            }
        }
        TermEntry& e = entries.emplace_back();
        std::memcpy(e.term, term, len + 1);
        e.count = 1;
        e.offset_begin = start;
        e.offset_end = start + n;
        hashes.push_back(hash);
        if (entries.size() * 2 > slots.size())
            rebuild(slots.size() * 2);
        else
            slots[i] = int32_t(entries.size() - 1);
    }

    void clear() {
        entries.clear();
        hashes.clear();
        std::fill(slots.begin(), slots.end(), -1);
    }
};

struct Scan {
    TermTable table;
    char run[TERM_MAX + 1] = {0};  // the open run; holding TERM_MAX + 1 means too long
    uint32_t len = 0;
    int32_t start = 0;
    SegmentHandler handler;
    void* context;
};

void end_run(Scan& s) {
    if (s.len <= uint32_t(TERM_MAX)) {
        s.run[s.len] = '\0';
        size_t len = s.len;
        if (normalise(s.run, len)) s.table.add(s.run, len, s.start, int32_t(s.len));
    }
    s.len = 0;
}

void end_segment(Scan& s) {
    if (s.table.entries.empty()) return;
    s.handler(s.context, s.table.entries.data(), s.table.entries.size());
    s.table.clear();
}

// One pass, one table lookup per byte; the markup filter is compiled in or
// out so the plain scan carries no state tests.
template <bool Markup>
void scan(const unsigned char* text, size_t length, int split_type, Scan& s) {
    const uint32_t split_min = uint32_t(cfg.split_min);
    const uint32_t split_max = uint32_t(cfg.split_max);
    bool in_tag = false, in_ref = false;
    for (size_t p = 0; p < length; ++p) {
        const unsigned char c = text[p];
        bool term_char;
        if constexpr (Markup) {
            if (c == '<') {
                in_tag = true;
                in_ref = false;
                term_char = false;
            } else if (c == '&') {
                if (!in_tag) in_ref = true;
                term_char = false;
            } else if (in_ref && c == ';') {
                in_ref = false;
                term_char = false;
            } else if (in_tag) {
                if (c == '>') in_tag = false;
                term_char = false;
            } else {
                term_char = !in_ref && cfg.charmask[c];
            }
        } else {
            term_char = cfg.charmask[c] != 0;
        }
        if (term_char) {
            if (s.len == 0) s.start = int32_t(p);
            if (s.len <= uint32_t(TERM_MAX)) s.run[s.len++] = char(c);
        } else if (s.len) {
            end_run(s);
        }
        if (split_type != SPLIT_NONE) {
            if (split_type == SPLIT_SENTENCE && c == '.' &&
                uint32_t(s.table.entries.size()) >= split_min)
                end_segment(s);
            if (uint32_t(s.table.entries.size()) >= split_max) end_segment(s);
        }
    }
    if (s.len) end_run(s);
    end_segment(s);
}

struct IndexTarget {
    SignatureCache* cache;
    Document* doc;
    bool any_term = false;  // a segment held a term
};

// One segment becomes one signature of the document.
void createsig(void* context, const TermEntry* entries, size_t count) {
    IndexTarget* target = static_cast<IndexTarget*>(context);
    target->any_term = true;
    Signature* sig = NewSignature(target->doc->docid);
    int32_t total = 0;
    for (size_t i = 0; i < count; ++i) total += entries[i].count;
    for (size_t i = 0; i < count; ++i)
        SignatureAddOffset(target->cache, sig, entries[i].term, entries[i].count, total,
                           entries[i].offset_begin, entries[i].offset_end, cfg.term_weights);
    target->doc->total_terms = total;
    target->doc->unique_terms = int32_t(count);
    SignatureSetValues(sig, target->doc);
    SignatureWrite(target->cache, sig);
}

void add_stats(void* context, const TermEntry* entries, size_t count) {
    static_cast<IndexTarget*>(context)->any_term = true;
    for (size_t i = 0; i < count; ++i) AddTermStat(entries[i].term, entries[i].count);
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

void Process_InitCfg() {
    FillCharmask(Config("CHARMASK"), cfg.charmask);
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
    cfg.xml_filter = ConfigIs("TARGET-FORMAT-FILTER", "xml");
    cfg.term_weights = ConfigIs("TALVEN-TERMWEIGHTS", "true") ? 1 : 0;
}

void ExtractTerms(const char* text, size_t length, bool segmented, SegmentHandler handler,
                  void* context) {
    Scan s;
    s.handler = handler;
    s.context = context;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text ? text : "");
    int split_type = segmented ? cfg.split_type : SPLIT_NONE;
    try {
        if (cfg.xml_filter)
            scan<true>(bytes, text ? length : 0, split_type, s);
        else
            scan<false>(bytes, text ? length : 0, split_type, s);
    } catch (const std::bad_alloc&) {
        std::exit(-1);  // the term table could not grow: no message
    }
}

void ProcessFile(SignatureCache* cache, Document* doc) {
    ProgressTick(doc->docid);
    IndexTarget target{cache, doc};
    if (cache)
        ExtractTerms(doc->text, size_t(doc->text_length), true, createsig, &target);
    else
        ExtractTerms(doc->text, size_t(doc->text_length), false, add_stats, &target);
    if (!target.any_term) ReportSkipped(SKIP_NO_TERM);
    FreeDocument(doc);
}
