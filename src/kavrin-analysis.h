// The analysis settings of a signature file, recorded beside it: index
// writes SIGNATURE-PATH.config in configuration syntax (loadable with
// -config), and the ranking modes warn for every setting of their own that
// would turn query text into terms differently from the documents' text.
#pragma once

#include <cstdint>
#include <map>
#include <string>

// Path of the settings file of signature file `signature_path`.
std::string AnalysisSettingsPath(const char* signature_path);

// The settings of the settings file at `path`, keys in upper case; empty
// when there is none.
std::map<std::string, std::string> ReadAnalysisSettings(const std::string& path);

// What of signature file `signature_path` differs from the one that the
// settings `settings` (ReadAnalysisSettings) were written with: nullptr when
// nothing does, or the file has no fingerprint (an older version's).
const char* AnalysisSettingsMismatch(const std::map<std::string, std::string>& settings,
                                     const char* signature_path);

// Writes the settings file of SIGNATURE-PATH for the current configuration,
// with the fingerprint of the signature file it is put in place with.
void WriteAnalysisSettings();

// Compares the current configuration with the settings file of
// SIGNATURE-PATH, when there is one, and warns for each difference; a run
// that sets no SIGNATURE-WEIGHTING takes the file's. True when it set one:
// the modules are then to be initialised again (ConfigUpdate).
bool CheckAnalysisSettings();

// Ranking takes W, D, seed and method from the signature file's header
// (and N, which changes no ranking); warns in one line naming those of the
// run's own settings that differ, so that a run asked for at another width
// is not taken for one.
void ReportHeaderSettings(const char* path, int32_t width, int32_t density, int32_t seed,
                          const char* method);
