// Process-wide configuration store: named text values read from config.txt,
// included files and command-line pairs. Keys are case-insensitive; values
// keep their case. Every module converts the texts it reads itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kavrin-fatal.h"
#include "kavrin-keys.h"

// Longest key and value the store holds (characters, without the NUL).
constexpr int CONFIG_KEY_MAX = 127;
constexpr int CONFIG_VALUE_MAX = 1023;

// The value stored under `name`, or nullptr when the key was never defined.
// The returned text stays valid for the whole process; a later redefinition
// overwrites it in place. `name` must be in the key table (kavrin-keys.h),
// and a value that does not suit the key ends the run with a message.
const char* Config(const char* name);

// The value stored under `name`, whatever the key, without any check.
const char* ConfigStored(const char* name);

// Reads one configuration file into the store. A file that cannot be read
// (missing, unreadable, a directory) ends the run.
void ConfigFile(const char* path);

// Splits one line of configuration syntax in place: 1 for a pair (`key`
// lower-cased, both trimmed), 0 for a blank or comment line, -1 for a line
// without "=".
int ConfigParseLine(char* line, char** key, char** value);

// Every configuration file read since the store was emptied, in the order
// they were read (the run's inputs: no output may replace one).
const std::vector<std::string>& ConfigFilesRead();

// Reads the default configuration file, which alone may be missing: that is
// reported ("Config file %s not found") and the run goes on.
void ConfigDefaultFile(const char* path);

// Reads the "-key value" pairs from argv[2] onward. "--key", "-key=value"
// and a last "-key" without a value end the run with the accepted form.
void ConfigCLI(int argc, char** argv);

// Warns once about every defined key that no mode reads, naming the known
// key it is closest to when one is near, and about numbered input keys the
// input walk never reaches (TARGET-PATH-3 without TARGET-PATH-2).
void ConfigReportUnknownKeys();

// Defines `name` (lower-cased here) as `value`, exactly as a file line would.
void ConfigOverride(const char* name, const char* value);

// Stores one pair whose key is already lower-cased; the key "config" reads
// the file named by the value instead of being stored.
void configadd(const char* key, const char* value);

// Removes leading and trailing white space in place; returns `text`.
char* trim(char* text);

// Reads a decimal integer the way every setting is read: leading white
// space, an optional sign, the digits that follow. No digits (or a null
// text) gives 0; values beyond the 32-bit range are clamped to it.
int32_t config_atoi(const char* text);

// config_atoi of the key's value, or `absent` when the key is not defined.
int32_t ConfigInt(const char* name, int32_t absent);

// The value of a KEY_REAL key (checked to be a finite number), or `absent`
// when the key is not defined.
double ConfigReal(const char* name, double absent);

// True when the key is defined and its whole value equals `value`, ignoring
// the case of ASCII letters.
bool ConfigIs(const char* name, const char* value);

// Empties the store, as at the start of the process; texts Config returned
// before are no longer valid.
void ConfigReset();
