// Document names in output lines. A signature file keeps names as the
// readers found them; run lines, docsim lines and result lists are
// blank-separated, one per line, so every blank or control byte of a name
// is written there as "_".
#pragma once

#include <string>
#include <string_view>

// True when `name` holds a blank or a control byte (below 0x20, or 0x7f).
bool NameNeedsCleaning(std::string_view name);

// `name` as an output line shows it: itself when it needs no cleaning,
// otherwise `scratch` filled with the cleaned copy.
std::string_view PrintableName(std::string_view name, std::string& scratch);

// `name` with every byte outside printable ASCII, and the backslash, written
// as \xNN: a lossless one-word form for descriptions of stored names.
std::string EscapedName(std::string_view name);
