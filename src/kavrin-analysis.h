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

// Writes the settings file of SIGNATURE-PATH for the current configuration.
void WriteAnalysisSettings();

// Compares the current configuration with the settings file of
// SIGNATURE-PATH, when there is one, and warns for each difference; a run
// that sets no SIGNATURE-WEIGHTING takes the file's.
void CheckAnalysisSettings();

// Ranking takes W, D, seed and method from the signature file's header
// (and N, which changes no ranking); warns in one line naming those of the
// run's own settings that differ, so that a run asked for at another width
// is not taken for one.
void ReportHeaderSettings(const char* path, int32_t width, int32_t density, int32_t seed,
                          const char* method);
