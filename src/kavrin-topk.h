// The k best records of one ranking pass over a signature file, kept as a
// single pass in record order keeps them (the duplicate-name rule and the
// order of ties included), at O(log k) a record.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

// The distance of an entry that holds no record yet.
constexpr int32_t UNFILLED_DISTANCE = 2147483647;

// A record kept by a scan. It points at the record itself: in the record
// buffer, or in the scan's own copy once the buffer is refilled.
struct Kept {
    const unsigned char* rec = nullptr;  // nullptr: unfilled
    const char* name = "_";              // not NUL-terminated in a record
    uint32_t length = 1;
    uint32_t hash = 0;
    int32_t distance = UNFILLED_DISTANCE;
    int32_t quality = 0;
    int64_t record = -1;  // its number in the signature file
};

// The result order of Kept entries; agrees with result_compar on the
// entries built from them (names compare as unsigned bytes).
inline int kept_compar(const Kept& x, const Kept& y) {
    if (x.distance != y.distance) return x.distance < y.distance ? -1 : 1;
    if (x.quality != y.quality) return x.quality > y.quality ? -1 : 1;
    const int c = memcmp(x.name, y.name, std::min(x.length, y.length));
    if (c != 0) return c;
    return x.length < y.length ? -1 : (x.length > y.length ? 1 : 0);
}

// A record that passed a pass's bound, with its name's length and hash.
struct Offer {
    const unsigned char* rec;
    int32_t distance, quality;
    uint32_t length, hash;
    int64_t record;
};

// The k kept records of one pass over records in file order. The rules are
// those of a linear pass over the entries: a record with the name of an
// entry only improves that entry's distance and quality; any other record
// replaces the eviction candidate, the worst entry in result order (the
// lowest-numbered one among equals), when it beats it in distance, or in
// quality at equal distance. A heap over the entry numbers finds the
// candidate and a hash index finds the entry of a name, so a record costs
// O(log k) instead of O(k).
class TopK {
public:
    void reset(size_t k, bool duplicates_ok) {
        duplicates_ok_ = duplicates_ok;
        entries_.assign(k, Kept{});
        filled_ = 0;
        heap_.resize(k);
        pos_.resize(k);
        if (!duplicates_ok_) {
            size_t capacity = 16;
            while (capacity < 2 * k) capacity *= 2;
            index_.assign(capacity, IndexSlot{0, 0});
        }
    }

    const std::vector<Kept>& entries() const { return entries_; }

    // The worst entry (an unfilled one while any is left) as a key: only a
    // record whose key(d, q) is below it can change the entries: nearer than
    // the worst entry, or as near with higher quality. (A pass tests a record
    // against this bound before looking for its name: an entry is never
    // worse than the bound, so a duplicate that fails it could not improve
    // its entry either.)
    uint64_t worst_key() const {
        return filled_ < heap_.size() ? key(UNFILLED_DISTANCE, 0) : heap_[0].key;
    }
    // Distance and quality as one key, larger for the worse.
    static uint64_t key(int32_t d, int32_t q) {
        return uint64_t(uint32_t(d)) << 32 | ~(uint32_t(q) ^ 0x80000000u);
    }

    void offer(const Offer& o) {
        const unsigned char* rec = o.rec;
        const char* name = reinterpret_cast<const char*>(rec);
        const int32_t d = o.distance, q = o.quality;
        const uint32_t length = o.length, hash = o.hash;
        if (!duplicates_ok_) {
            const size_t mask = index_.size() - 1;
            for (size_t i = hash & mask; index_[i].entry != 0; i = (i + 1) & mask) {
                if (index_[i].hash != hash) continue;
                const size_t slot = index_[i].entry - 1;
                Kept& e = entries_[slot];
                if (e.length != length || memcmp(e.name, name, length) != 0) continue;
                // The first occurrence keeps its name, signature and offsets.
                if (beats(d, q, e)) {
                    e.distance = d;
                    e.quality = q;
                    if (filled_ == heap_.size()) {
                        heap_[pos_[slot]].key = key(d, q);
                        sift_down(pos_[slot]);
                    }
                }
                return;
            }
        }
        // Unfilled entries are the worst, the lowest-numbered first, so they
        // fill in entry order; the heap is built once all are filled.
        const size_t c = filled_ < heap_.size() ? filled_ : heap_[0].entry;
        Kept& e = entries_[c];
        if (!beats(d, q, e)) return;
        if (!duplicates_ok_) {
            if (e.rec) unindex(c);
            const size_t mask = index_.size() - 1;
            size_t i = hash & mask;
            while (index_[i].entry != 0) i = (i + 1) & mask;
            index_[i] = {hash, uint32_t(c + 1)};
        }
        e = {rec, name, length, hash, d, q, o.record};
        if (filled_ < heap_.size()) {
            if (++filled_ == heap_.size()) build_heap();
            return;
        }
        heap_[0].key = key(d, q);
        sift_down(0);
    }

    // Copies every kept record out of the record buffer before it is
    // refilled: entry i into slot i of `copies`.
    void keep_copies(std::vector<unsigned char>& copies, size_t record_size) {
        copies.resize(entries_.size() * record_size);
        for (size_t i = 0; i < entries_.size(); ++i) {
            Kept& e = entries_[i];
            unsigned char* slot = copies.data() + i * record_size;
            if (!e.rec || e.rec == slot) continue;
            memcpy(slot, e.rec, record_size);
            e.rec = slot;
            e.name = reinterpret_cast<const char*>(slot);
        }
    }

private:
    // Distance and quality are kept in the heap nodes as one key, larger
    // for the worse entry, so that the heap is compared without touching the
    // entries (names only on ties).
    struct HeapNode {
        uint64_t key;
        uint32_t entry;
    };
    struct IndexSlot {
        uint32_t hash;
        uint32_t entry;  // entry number + 1, 0 empty
    };

    static bool beats(int32_t d, int32_t q, const Kept& e) {
        return d < e.distance || (d == e.distance && q > e.quality);
    }
    // Heap order: the worse entry first, the lower entry number among equals.
    bool before(const HeapNode& x, const HeapNode& y) const {
        if (x.key != y.key) [[likely]]
            return x.key > y.key;
        const int c = kept_compar(entries_[x.entry], entries_[y.entry]);
        return c > 0 || (c == 0 && x.entry < y.entry);
    }
    void build_heap() {
        for (size_t i = 0; i < heap_.size(); ++i) {
            heap_[i] = {key(entries_[i].distance, entries_[i].quality), uint32_t(i)};
            pos_[i] = uint32_t(i);
        }
        for (size_t i = heap_.size() / 2; i-- > 0;) sift_down(i);
    }
    // Entries only ever get better (or are replaced by better ones), so they
    // only move down.
    void sift_down(size_t at) {
        const size_t count = heap_.size();
        const HeapNode moving = heap_[at];
        for (size_t child; (child = 2 * at + 1) < count; at = child) {
            if (child + 1 < count && before(heap_[child + 1], heap_[child])) ++child;
            if (!before(heap_[child], moving)) break;
            heap_[at] = heap_[child];
            pos_[heap_[at].entry] = uint32_t(at);
        }
        heap_[at] = moving;
        pos_[moving.entry] = uint32_t(at);
    }
    // Removes an entry from the open-addressing index, moving later entries
    // of its probe run back so that every entry stays reachable.
    void unindex(size_t slot) {
        const size_t mask = index_.size() - 1;
        size_t hole = entries_[slot].hash & mask;
        while (index_[hole].entry != slot + 1) hole = (hole + 1) & mask;
        for (size_t j = (hole + 1) & mask; index_[j].entry != 0; j = (j + 1) & mask) {
            const size_t home = index_[j].hash & mask;
            // An entry may fill the hole when its home is not in (hole, j].
            const bool movable =
                hole <= j ? (home <= hole || home > j) : (home <= hole && home > j);
            if (movable) {
                index_[hole] = index_[j];
                hole = j;
            }
        }
        index_[hole] = {0, 0};
    }

    bool duplicates_ok_ = false;
    std::vector<Kept> entries_;
    size_t filled_ = 0;  // entries 0 .. filled_ - 1 hold records
    std::vector<HeapNode> heap_;
    std::vector<uint32_t> pos_;  // heap position of each entry
    std::vector<IndexSlot> index_;
};
