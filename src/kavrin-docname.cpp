/*
 * Finds blank and control bytes in names and writes them in one-word forms, copying a name for
 * output only when a scan finds such a byte.
 */
#include "kavrin-docname.h"

#include <algorithm>
#include <cstdio>

namespace {

// Without the cast, bytes from 0x80 up would be negative where char is signed and count as blanks.
bool unprintable(char c) { return (unsigned char)c <= 0x20 || (unsigned char)c == 0x7f; }

}  // namespace

bool NameNeedsCleaning(std::string_view name) {
    return std::any_of(name.begin(), name.end(), unprintable);
}

std::string_view PrintableName(std::string_view name, std::string& scratch) {
    if (!NameNeedsCleaning(name)) return name;
    scratch.assign(name);
    std::replace_if(scratch.begin(), scratch.end(), unprintable, '_');
    return scratch;
}

std::string EscapedName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (const char c : name) {
        const auto byte = (unsigned char)c;
        if (byte > 0x20 && byte < 0x7f && c != '\\') {
            out += c;
            continue;
        }
        // Four characters plus the NUL: a tab becomes \x09.
        char hex[5];
        snprintf(hex, sizeof hex, "\\x%02x", byte);
        out += hex;
    }
    return out;
}
