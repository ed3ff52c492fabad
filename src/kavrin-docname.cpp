#include "kavrin-docname.h"

#include <algorithm>

namespace {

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
