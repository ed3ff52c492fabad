// The one table of configuration keys: every key any mode reads, what kind
// of value it takes and, for keys with a fixed set of values, which ones.
// Config() looks every key up here, so a key missing from the table cannot
// be read, and every other key in a configuration is reported as unknown.
#pragma once

#include <vector>

// What a key's value must be; CheckKeyValue holds a value to it.
enum KeyKind {
    KEY_TEXT,    // free text: paths, queries, field names
    KEY_NUMBER,  // a decimal 32-bit integer
    KEY_REAL,    // a finite decimal number, such as 0.75 or 1e-3
    KEY_CHOICE,  // one of `choices`
};

// One entry of the key table.
struct KeyInfo {
    const char* name;  // as documented; looked up without regard to case
    KeyKind kind;
    std::vector<const char*> choices;  // KEY_CHOICE only
    bool exact_case = false;           // KEY_CHOICE: choices are compared with their case
};

// Case-insensitive comparison of two whole texts (ASCII letters only), as
// the table compares choices and every module compares values.
bool text_iequal(const char* a, const char* b);

// Every entry of the table.
const std::vector<KeyInfo>& KeyTable();

// The table entry of `name` (any case), or nullptr when no mode reads it.
// The numbered input keys TARGET-PATH-2, TARGET-PATH-3, ... share one entry.
const KeyInfo* FindKey(const char* name);

// The known key nearest to `name` within a few typing mistakes (letters
// left out, added, changed or swapped), or nullptr when none is that near.
const char* ClosestKey(const char* name);

// The one of `names` nearest to `name` (case aside) within a slip or two of
// the fingers, or nullptr: "did you mean" for words other than keys.
const char* ClosestName(const char* name, const std::vector<const char*>& names);

// The choice of KEY_CHOICE `key` that `value` names, spelled as the table
// spells it, or nullptr when it names none.
const char* KeyChoice(const KeyInfo& key, const char* value);

// Ends the run when `value` does not suit `key`: a choice it does not list,
// or a number that is not a decimal integer of the 32-bit range.
void CheckKeyValue(const KeyInfo& key, const char* value);
