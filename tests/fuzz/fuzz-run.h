// Shared by the targets whose inputs often end in a fatal error part-way
// through a module (FuzzRun), and by those whose inputs name files or need
// a small signature file.
//
// A fatal error unwinds (fuzz-support.h): streams and the states that own
// them are released on the way. The plain heap blocks the input still held
// when it ended that way are kept out of the leak check, as the exit the
// error stands for would have released them; a leak on any path that
// returns normally is still reported.
#pragma once

#include <sanitizer/allocator_interface.h>
#include <sanitizer/lsan_interface.h>

#include <fcntl.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../sigfile-test-util.h"
#include "fuzz-support.h"
#include "kavrin-config.h"

namespace fuzz_run {

// Heap blocks made during the current input and not yet released, in an
// open-addressing table that allocates nothing (it is filled from inside
// malloc). An entry of an older input counts as empty.
struct Slot {
    uintptr_t address;
    uint32_t input;
};
inline std::atomic<uint32_t> current_input{0};
inline std::atomic<bool> recording{false};
inline std::atomic_flag lock = ATOMIC_FLAG_INIT;

struct Locked {
    Locked() {
        while (lock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~Locked() { lock.clear(std::memory_order_release); }
};

template <int Bits>
struct Table {
    static constexpr size_t kSlots = size_t(1) << Bits;
    Slot slots[kSlots];
    // Every address added this input, so that the survivors are found
    // without walking all slots.
    uintptr_t added[kSlots / 2];
    size_t added_count = 0;
    size_t live = 0;
    bool overflowed = false;

    static size_t home(uintptr_t a) {
        return size_t((a >> 4) * 0x9E3779B97F4A7C15ull >> (64 - Bits));
    }
    static bool used(const Slot& s, uint32_t input) { return s.address != 0 && s.input == input; }

    void reset() { added_count = live = 0, overflowed = false; }

    size_t find(uintptr_t a, uint32_t input) const {
        size_t i = home(a);
        while (used(slots[i], input) && slots[i].address != a) i = (i + 1) & (kSlots - 1);
        return i;
    }
    bool contains(uintptr_t a) const {
        const uint32_t input = current_input.load();
        return used(slots[find(a, input)], input);
    }
    void add(uintptr_t a) {
        const uint32_t input = current_input.load();
        if (added_count == kSlots / 2) {
            overflowed = true;
            return;
        }
        added[added_count++] = a;
        size_t i = find(a, input);
        if (used(slots[i], input)) return;
        slots[i] = {a, input};
        ++live;
    }
    // Backward-shift deletion keeps every probe run unbroken.
    void remove(uintptr_t a) {
        const uint32_t input = current_input.load();
        size_t hole = find(a, input);
        if (!used(slots[hole], input)) return;
        for (size_t j = (hole + 1) & (kSlots - 1); used(slots[j], input);
             j = (j + 1) & (kSlots - 1)) {
            const size_t h = home(slots[j].address);
            const bool movable = hole <= j ? (h <= hole || h > j) : (h <= hole && h > j);
            if (movable) {
                slots[hole] = slots[j];
                hole = j;
            }
        }
        slots[hole] = {0, 0};
        --live;
    }
    // The addresses still held, each once.
    std::vector<uintptr_t> survivors() {
        std::vector<uintptr_t> out;
        for (size_t k = 0; k < added_count; ++k)
            if (contains(added[k])) {
                out.push_back(added[k]);
                remove(added[k]);
            }
        return out;
    }
};
inline Table<21> heap_blocks;

inline void on_malloc(const volatile void* p, size_t) {
    if (!recording.load(std::memory_order_relaxed) || !p) return;
    Locked held;
    heap_blocks.add(uintptr_t(p));
}

inline void on_free(const volatile void* p) {
    if (!recording.load(std::memory_order_relaxed) || !p) return;
    Locked held;
    heap_blocks.remove(uintptr_t(p));
}

inline void install_hooks() {
    static const bool installed =
        __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
    if (!installed) abort();
}

}  // namespace fuzz_run

// Runs one input's work; true when it ended in a fatal error. Then the
// heap blocks it still held are no longer leaks: exit would have released
// them.
template <class F>
bool FuzzRun(F work) {
    using namespace fuzz_run;
    install_hooks();
    {
        Locked held;
        current_input.fetch_add(1);
        heap_blocks.reset();
    }
    recording = true;
    bool fatal = false;
    try {
        work();
    } catch (const FatalError&) {
        fatal = true;
    }
    recording = false;
    if (fatal) {
        for (uintptr_t a : heap_blocks.survivors())
            __lsan_ignore_object(reinterpret_cast<void*>(a));
        if (heap_blocks.overflowed) fprintf(stderr, "fuzz: too many heap blocks to track\n");
    }
    return fatal;
}

// Paths naming fresh in-memory files, one per slot; a slot's previous file
// is closed when the slot is filled again. Every file is a new inode.
inline std::string MemoryFileAt(size_t slot, const std::string& data) {
    static std::vector<int> fds;
    if (fds.size() <= slot) fds.resize(slot + 1, -1);
    if (fds[slot] >= 0) close(fds[slot]);
    fds[slot] = memfd_create("fuzz-input", 0);
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fds[slot], data.data() + done, data.size() - done);
        if (n <= 0) break;
        done += size_t(n);
    }
    return "/proc/self/fd/" + std::to_string(fds[slot]);
}

// Makes a scratch directory the working directory while it lives, for
// inputs that name files (libFuzzer itself needs the original one). A
// target skips inputs that hold a '/', so that only names inside the
// scratch directory are reachable.
struct ScratchDirectory {
    ScratchDirectory() {
        static const std::string path = [] {
            char pattern[] = "/tmp/kavrin-fuzz-XXXXXX";
            if (!mkdtemp(pattern)) abort();
            return std::string(pattern);
        }();
        original = open(".", O_RDONLY | O_DIRECTORY);
        if (original < 0 || chdir(path.c_str()) != 0) abort();
    }
    ~ScratchDirectory() {
        if (fchdir(original) != 0) abort();
        close(original);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    int original;
};

// Points `name` (in the working directory) at `target`.
inline void Link(const char* name, const std::string& target) {
    unlink(name);
    if (symlink(target.c_str(), name) != 0) abort();
}

// Writes a file of the working directory.
inline void WriteWorkingFile(const char* name, const std::string& text) {
    FILE* file = fopen(name, "wb");
    if (!file || fwrite(text.data(), 1, text.size(), file) != text.size() || fclose(file) != 0)
        abort();
}

// A small well-formed signature file: 64-bit signatures, names of up to 16
// bytes, `records` records named doc0, doc1 and so on.
inline std::string SmallSignatureFile(int records) {
    std::string file = SignatureHeader(2, 16, 64, 4, 7);
    uint32_t bits = 0x9E3779B9;
    for (int r = 0; r < records; ++r) {
        SigRecord rec{"doc" + std::to_string(r), r % 3, r, r + 9, {}, 3, 40, 5};
        for (int i = 0; i < 8; ++i) {
            bits = bits * 1664525 + 1013904223;
            rec.bits.push_back((unsigned char)(bits >> 24));
        }
        file += SignatureRecord(16, 64, rec);
    }
    return file;
}
