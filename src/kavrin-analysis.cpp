#include "kavrin-analysis.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "kavrin-config.h"
#include "kavrin-file.h"
#include "kavrin-keys.h"
#include "kavrin-output.h"
#include "kavrin-sigfile.h"

namespace {

// A configured file recorded by its contents: a file moved or named by
// another path is still the same file, an edited one is not.
std::string file_checksum(const char* path) {
    struct stat st;
    // The type is tested before opening because fopen on a FIFO could block. An empty result
    // stands for "no checksum" in every failure case.
    if (!path || stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return "";
    FILE* file = fopen(path, "rb");
    if (!file) return "";
    uLong crc = crc32(0L, Z_NULL, 0);
    std::vector<unsigned char> chunk(1 << 16);
    for (size_t got; (got = fread(chunk.data(), 1, chunk.size(), file)) > 0;)
        crc = crc32(crc, chunk.data(), uInt(got));
    // fread returns 0 at the end of the file and on an error alike; without this test the CRC of a
    // partly read file would pass for that of the whole.
    const bool failed = ferror(file) != 0;
    fclose(file);
    if (failed) return "";
    char text[16];
    // Prefix, eight hex digits and the terminator take 6 + 8 + 1 = 15 of the 16 bytes.
    snprintf(text, sizeof text, "crc32:%08lx", crc);
    return text;
}

// The value of a choice key as the key table spells it, or `absent`.
std::string choice(const char* key, const char* absent) {
    const char* value = Config(key);
    // FindKey cannot return null here: Config has already ended the run for a key missing from the
    // table.
    return value ? KeyChoice(*FindKey(key), value) : absent;
}

// One recorded setting: its key and value, or only a comment when the key
// is not set (a configuration file cannot say "absent").
struct Line {
    // An empty `key` marks a comment-only entry; the writer and the checker both branch on that.
    std::string key, value, comment;
};

// A file setting: the path and, when the file can be read, its checksum.
void add_file(std::vector<Line>& lines, const char* key, const char* checksum_key,
              const char* unset) {
    const char* path = Config(key);
    if (!path) {
        lines.push_back({"", "", std::string(key) + " is not set: " + unset});
        return;
    }
    // The path is recorded even if the checksum fails, so a later warning can tell an unreadable
    // file from one that was not set.
    lines.push_back({key, path, ""});
    const std::string sum = file_checksum(path);
    if (sum.empty())
        lines.push_back({"", "", std::string(path) + " could not be read: " + unset});
    else
        lines.push_back({checksum_key, sum, ""});
}

std::vector<Line> current_settings() {
    std::vector<Line> lines;
    lines.push_back({"CHARMASK", choice("CHARMASK", "none"), ""});
    lines.push_back({"STEMMER", choice("STEMMER", "none"), ""});
    add_file(lines, "STOPLIST", "STOPLIST-CHECKSUM", "no stop words");
    lines.push_back({"TARGET-FORMAT-FILTER", choice("TARGET-FORMAT-FILTER", "none"), ""});
    // Only when on, so that the files of runs without it stay as they were.
    if (ConfigIs("DOCID-TEXT", "skip")) lines.push_back({"DOCID-TEXT", "skip", ""});
    const std::string split = choice("SPLIT-TYPE", "none");
    lines.push_back({"SPLIT-TYPE", split, ""});
    if (split != "none") {
        lines.push_back({"SPLIT-MIN", Config("SPLIT-MIN"), ""});
        lines.push_back({"SPLIT-MAX", Config("SPLIT-MAX"), ""});
    }
    lines.push_back({"TALVEN-TERMWEIGHTS", choice("TALVEN-TERMWEIGHTS", "false"), ""});
    add_file(lines, "TERMSTATS-PATH", "TERMSTATS-CHECKSUM", "no collection statistics");
    // Only when not log, so that the files of runs without it stay as they were.
    const std::string weighting = choice("SIGNATURE-WEIGHTING", "log");
    if (weighting != "log") lines.push_back({"SIGNATURE-WEIGHTING", weighting, ""});
    return lines;
}

}  // namespace

namespace {

// The comment line that ties a settings file to the signature file it
// describes; a comment, so that -config reads the file as before.
constexpr char kFingerprintLine[] = "# signature-file";
// Far more than the dozen lines index writes.
constexpr uint64_t kSettingsFileMax = MiB_BYTES;

std::string fingerprint_text(const SignatureFileFingerprint& f) {
    char text[256];
    snprintf(text, sizeof text,
             "records %lld width %d size %lld header-crc32 %08x first-record-crc32 %08x "
             "last-record-crc32 %08x",
             (long long)f.records, f.width, (long long)f.size, f.header_crc, f.first_record_crc,
             f.last_record_crc);
    return text;
}

bool parse_fingerprint(const std::string& text, SignatureFileFingerprint* f) {
    long long records, size;
    int width, used = 0;
    unsigned header, first, last;
    if (sscanf(text.c_str(),
               " records %lld width %d size %lld header-crc32 %8x first-record-crc32 %8x "
               "last-record-crc32 %8x%n",
               &records, &width, &size, &header, &first, &last, &used) != 6)
        return false;
    *f = {records, width, size, header, first, last};
    return true;
}

}  // namespace

std::map<std::string, std::string> ReadAnalysisSettings(const std::string& path) {
    std::map<std::string, std::string> pairs;
    // A FIFO would block the run and a device never end.
    FILE* file = OpenWithoutBlocking(path.c_str());
    if (!file) return pairs;
    struct stat st;
    if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode) ||
        uint64_t(st.st_size) > kSettingsFileMax) {
        fclose(file);
        Fatal("Error: settings file %s %s: remove it, or run index again to rewrite it\n",
              path.c_str(),
              S_ISREG(st.st_mode) ? "is larger than 1 MiB, far more than index writes"
                                  : "is not a regular file (a device, FIFO or directory)");
    }
    char line[4096];
    for (uint64_t read = 0; read <= kSettingsFileMax && fgets(line, sizeof line, file);) {
        read += strlen(line);
        if (strncmp(line, kFingerprintLine, sizeof kFingerprintLine - 1) == 0) {
            std::string rest = line + sizeof kFingerprintLine - 1;
            while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.pop_back();
            pairs["signature-file"] = rest;
            continue;
        }
        char *key, *value;
        if (ConfigParseLine(line, &key, &value) == 1) {
            for (char* c = key; *c; ++c) *c = char(toupper((unsigned char)*c));
            pairs[key] = value;
        }
    }
    fclose(file);
    return pairs;
}

const char* AnalysisSettingsMismatch(const std::map<std::string, std::string>& settings,
                                     const char* signature_path) {
    const auto recorded = settings.find("signature-file");
    // Written by an older version: nothing to compare.
    if (recorded == settings.end()) return nullptr;
    SignatureFileFingerprint built;
    if (!parse_fingerprint(recorded->second, &built)) return "fingerprint line";
    SignatureFile sf;
    int64_t partial = 0;
    // A missing or cut file is refused by the mode itself, in its words.
    if (!InspectSignatureFile(&sf, signature_path, &partial)) return nullptr;
    const char* differs =
        partial ? nullptr : FingerprintDifference(built, FingerprintSignatureFile(sf));
    CloseSignatureFile(&sf);
    return differs;
}

namespace {

// How a file setting reads in a warning: "path (crc32:...)" or "not set".
std::string describe_file(const std::map<std::string, std::string>& pairs, const char* key,
                          const char* checksum_key) {
    auto path = pairs.find(key);
    if (path == pairs.end()) return "not set";
    auto sum = pairs.find(checksum_key);
    return path->second + " (" + (sum == pairs.end() ? "unreadable" : sum->second) + ")";
}

}  // namespace

std::string AnalysisSettingsPath(const char* signature_path) {
    // Beside the file, not beside a link to it.
    return OutputFinalPath(signature_path) + ".config";
}

void WriteAnalysisSettings() {
    const char* signature_path = Config("SIGNATURE-PATH");
    std::string text = "# Analysis settings of the signature file " + std::string(signature_path) +
                       ", written by kavrin index.\n"
                       "# Load them with -config; query, topic and experimental-rf warn when "
                       "their own differ.\n";
    // The signature file as it will be put in place with this file.
    SignatureFile sf;
    int64_t partial = 0;
    const std::string staged = OutputReadablePath(signature_path);
    if (staged != signature_path && InspectSignatureFile(&sf, staged.c_str(), &partial) &&
        partial == 0)
        text += std::string(kFingerprintLine) + " " +
                fingerprint_text(FingerprintSignatureFile(sf)) + "\n";
    CloseSignatureFile(&sf);
    for (const Line& line : current_settings())
        text +=
            line.key.empty() ? "# " + line.comment + "\n" : line.key + " = " + line.value + "\n";
    const std::string path = AnalysisSettingsPath(signature_path);
    OutputFile* out = OutputOpen("SIGNATURE-PATH", path.c_str(), "settings file");
    if (fwrite(text.data(), 1, text.size(), out->file) != text.size()) OutputFailed(out, errno);
    OutputCommit(out);
}

bool CheckAnalysisSettings() {
    const char* signature_path = Config("SIGNATURE-PATH");
    if (!signature_path) return false;
    const std::string path = AnalysisSettingsPath(signature_path);
    const std::map<std::string, std::string> recorded = ReadAnalysisSettings(path);
    if (recorded.empty()) return false;
    if (const char* differs = AnalysisSettingsMismatch(recorded, signature_path)) {
        fprintf(stderr,
                "Warning: settings file %s describes another signature file than %s (its %s "
                "differs), so its settings are not compared or used; run index again to "
                "rewrite both\n",
                path.c_str(), signature_path, differs);
        return false;
    }
    bool changed = false;
    // A query's signature compares with the documents' only when its terms
    // are weighted the same way: a run that sets no weighting takes the
    // index's.
    const auto indexed = recorded.find("SIGNATURE-WEIGHTING");
    const std::string weighting = indexed == recorded.end() ? "log" : indexed->second;
    if (!Config("SIGNATURE-WEIGHTING")) {
        if (weighting != "log") {
            ConfigOverride("SIGNATURE-WEIGHTING", weighting.c_str());
            changed = true;
        }
    } else if (const std::string own = choice("SIGNATURE-WEIGHTING", "log"); own != weighting) {
        fprintf(stderr,
                "Warning: SIGNATURE-WEIGHTING is %s, but %s was indexed with %s (%s): query terms "
                "are not weighted as the documents' terms were\n",
                own.c_str(), signature_path, weighting.c_str(), path.c_str());
    }
    std::map<std::string, std::string> now;
    for (const Line& line : current_settings())
        if (!line.key.empty()) now[line.key] = line.value;

    // What turns query text into terms; segmentation, the markup filter and
    // DOCID-TEXT apply to documents only.
    struct Compared {
        const char* key;
        const char* checksum_key;  // file settings compare by contents
    } compared[] = {
        {"CHARMASK", nullptr},
        {"STEMMER", nullptr},
        {"STOPLIST", "STOPLIST-CHECKSUM"},
        {"TALVEN-TERMWEIGHTS", nullptr},
        {"TERMSTATS-PATH", "TERMSTATS-CHECKSUM"},
    };
    auto get = [](const std::map<std::string, std::string>& pairs, const char* key) {
        auto found = pairs.find(key);
        return found == pairs.end() ? std::string() : found->second;
    };
    for (const Compared& c : compared) {
        const char* identity = c.checksum_key ? c.checksum_key : c.key;
        if (get(recorded, identity) == get(now, identity)) continue;
        const std::string was =
            c.checksum_key ? describe_file(recorded, c.key, c.checksum_key) : get(recorded, c.key);
        const std::string is =
            c.checksum_key ? describe_file(now, c.key, c.checksum_key) : get(now, c.key);
        fprintf(stderr,
                "Warning: %s is %s, but %s was indexed with %s (%s): query terms are not made "
                "as the documents' terms were\n",
                c.key, is.c_str(), signature_path, was.c_str(), path.c_str());
    }
    return changed;
}

void ReportHeaderSettings(const char* path, int32_t width, int32_t density, int32_t seed,
                          const char* method) {
    std::vector<std::string> replaced;
    const auto compare = [&](const char* key, const std::string& from_file) {
        const char* value = Config(key);
        if (!value) return;
        const bool same = strcmp(key, "SIGNATURE-METHOD") == 0
                              ? text_iequal(value, from_file.c_str())
                              : config_atoi(value) == config_atoi(from_file.c_str());
        if (!same) replaced.push_back(std::string(key) + " " + value + " by " + from_file);
    };
    compare("SIGNATURE-WIDTH", std::to_string(width));
    compare("SIGNATURE-DENSITY", std::to_string(density));
    compare("SIGNATURE-SEED", std::to_string(seed));
    compare("SIGNATURE-METHOD", method);
    if (replaced.empty()) return;
    std::string list;
    for (size_t i = 0; i < replaced.size(); ++i)
        list += (i == 0 ? "" : i + 1 == replaced.size() ? " and " : ", ") + replaced[i];
    fprintf(stderr,
            "Warning: the header of %s replaced this run's %s (a signature file is ranked with "
            "the settings it was indexed with)\n",
            path, list.c_str());
}
