/*
 * Prints the help for configuration keys and the version report. The key table supplies names,
 * kinds and choices, while defaults and meanings are cut out of the README text, which is parsed
 * anew on each call that prints keys. The two are joined by the key's name in backticks; a key
 * without a matching row gets a pointer to the README instead.
 */
#include "kavrin-help.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kavrin-kernel-isa.h"
#include "kavrin-kernel.h"
#include "kavrin-keys.h"

// The README the build was made from: its key tables are what help prints,
// so the two never tell different defaults. Builds without the generated
// header (the fuzz targets) have none, and help says where to look.
#if __has_include("kavrin-readme.h")
#include "kavrin-readme.h"
#else
constexpr char kReadme[] = "";
#endif

#ifndef KAVRIN_VERSION
#define KAVRIN_VERSION "unknown"
#endif
#ifndef KAVRIN_BUILD_TYPE
#define KAVRIN_BUILD_TYPE "unknown"
#endif

namespace {

// One row of a key table: "| `KEY`[, `KEY-2`...] | default | meaning |".
struct KeyRow {
    // Views into kReadme, which lives as long as the program, so rows can be copied and returned
    // freely.
    std::string_view keys, fallback, meaning;
};

// Splits the text into lines and keeps those shaped like a key row. From "| `A` | 5 | text |" it
// strips the outer bars, leaving "`A` | 5 | text", and cuts that into "`A`", "5" and "text".
std::vector<KeyRow> readme_rows() {
    std::vector<KeyRow> rows;
    std::string_view text(kReadme);
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == text.npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (!line.starts_with("| `") || !line.ends_with(" |")) continue;
        line = line.substr(2, line.size() - 4);
        const size_t first = line.find(" | ");
        // The search for the second separator is skipped when the first is missing, since npos + 3
        // would wrap round to the start of the line.
        const size_t second = first == line.npos ? line.npos : line.find(" | ", first + 3);
        if (second == line.npos) continue;
        rows.push_back({line.substr(0, first), line.substr(first + 3, second - first - 3),
                        line.substr(second + 3)});
    }
    return rows;
}

// As the README names the key in the first cell of its row.
std::string readme_name(const KeyInfo& key) {
    // The key table holds the numbered paths as one pattern, which has to be turned into a name
    // that can be looked up.
    return strcmp(key.name, "TARGET-PATH-%d") == 0 ? "TARGET-PATH-2" : key.name;
}

const KeyRow* row_of(const std::vector<KeyRow>& rows, const KeyInfo& key) {
    // The backticks make the match exact: `TARGET-PATH` is not found inside `TARGET-PATH-2`. A
    // search, not a comparison, is used because one cell may name several keys.
    std::string quoted = "`";
    quoted += readme_name(key);
    quoted += '`';
    for (const KeyRow& row : rows) {
        const size_t at = row.keys.find(quoted);
        // Points into `rows`, which the caller must keep alive and unchanged.
        if (at != row.keys.npos) return &row;
    }
    return nullptr;
}

// Markdown to plain text: code spans lose their backticks.
std::string plain(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c != '`') out += c;
    return out;
}

std::string shown_name(const KeyInfo& key) {
    return strcmp(key.name, "TARGET-PATH-%d") == 0 ? "TARGET-PATH-2, -3, ..." : key.name;
}

// `text` in lines of at most 78 columns, each after `indent`.
void print_wrapped(FILE* out, const std::string& text, const char* indent) {
    const size_t width = 78 - strlen(indent);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = std::min(text.size(), at + width);
        if (end < text.size()) {
            // The search starts at `end` itself, so a word that just fills the width stays whole.
            // Without a blank after `at` the line is cut at full width; going back to an earlier
            // blank would stop the loop from advancing.
            const size_t blank = text.rfind(' ', end);
            if (blank != text.npos && blank > at) end = blank;
        }
        fprintf(out, "%s%.*s\n", indent, int(end - at), text.data() + at);
        // The blanks at the break are dropped, so the next line starts with a word.
        at = end;
        while (at < text.size() && text[at] == ' ') ++at;
    }
}

std::string kind_of(const KeyInfo& key) {
    switch (key.kind) {
        case KEY_NUMBER: return "a decimal 32-bit integer";
        case KEY_REAL: return "a decimal number";
        case KEY_TEXT: return "text (a path, a name or a query)";
        // Leaves the switch for the code below, which builds the list of accepted values.
        case KEY_CHOICE: break;
    }
    std::string kind = "one of ";
    for (size_t i = 0; i < key.choices.size(); ++i) {
        if (i > 0) kind += ", ";
        kind += key.choices[i];
    }
    kind += key.exact_case ? " (exactly so spelled)" : " (any case)";
    return kind;
}

}  // namespace

void PrintKeyDefaults(FILE* out) {
    const std::vector<KeyRow> rows = readme_rows();
    fputs("\nEvery configuration key and its default (kavrin help KEY describes one):\n", out);
    for (const KeyInfo& key : KeyTable()) {
        const KeyRow* row = row_of(rows, key);
        fprintf(out, "  %-26s %s\n", shown_name(key).c_str(),
                row ? plain(row->fallback).c_str() : "see README.md");
    }
}

// Prints nothing and returns false for an unknown key, leaving the message to the caller. `name`
// must not be null.
bool PrintKeyHelp(FILE* out, const char* name) {
    // One leading dash is dropped, so a key may be given as "-KEY" too.
    if (*name == '-') ++name;
    const KeyInfo* key = FindKey(name);
    if (!key) return false;
    const std::vector<KeyRow> rows = readme_rows();
    const KeyRow* row = row_of(rows, *key);
    fprintf(out, "%s: %s\n", shown_name(*key).c_str(), kind_of(*key).c_str());
    if (row) {
        fprintf(out, "Default: %s\n", plain(row->fallback).c_str());
        print_wrapped(out, plain(row->meaning), "  ");
    } else {
        fputs("  See README.md (section \"Configuration keys\") and kavrin(1).\n", out);
    }
    return true;
}

void PrintVersion(FILE* out) {
    fprintf(out, "kavrin %s\n", KAVRIN_VERSION);
    fprintf(out, "build type: %s\n", KAVRIN_BUILD_TYPE);
    std::string kernels;
    // Lists a kernel built into the program even when this CPU lacks it, with a note saying so.
    const auto add = [&](KernelIsa isa) {
        if (!kernels.empty()) kernels += ", ";
        kernels += KernelIsaName(isa);
        if (!KernelIsaAvailable(isa)) kernels += " (not on this CPU)";
    };
    add(KernelIsa::Scalar);
#ifdef KAVRIN_KERNELS_X86
    // The preprocessor conditions keep out kernels this build does not contain, so the list
    // depends on the target platform.
    add(KernelIsa::Avx2);
    add(KernelIsa::Avx512);
#endif
#ifdef KAVRIN_KERNELS_NEON
    add(KernelIsa::Neon);
#endif
    fprintf(out, "distance kernels: %s; this run uses %s\n", kernels.c_str(),
            KernelIsaName(KernelBestIsa()));
#ifdef KAVRIN_MPI
    fputs("MPI: yes (the heavy modes run across the ranks of mpirun)\n", out);
#else
    fputs("MPI: no (built without it)\n", out);
#endif
}
