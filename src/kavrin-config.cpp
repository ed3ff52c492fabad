#include "kavrin-config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kavrin-file.h"
#include "kavrin-keys.h"

namespace {

// Entries never move once made: Config hands out pointers into them.
struct ConfigEntry {
    char value[CONFIG_VALUE_MAX + 1];
    bool unset = false;  // removed by "unset": read as never defined
};

std::unordered_map<std::string, std::unique_ptr<ConfigEntry>>& configmap() {
    static std::unordered_map<std::string, std::unique_ptr<ConfigEntry>> map;
    return map;
}

// Keys in the order of their first definition, so that reports about them
// come in the order the user wrote them.
std::vector<std::string> definition_order;

// Keys given on the command line: a key there that no mode reads is almost
// surely meant, so it ends the run instead of drawing a warning.
std::vector<std::string> command_line_keys;

// Where the pair being stored came from, for error messages.
struct Origin {
    const char* path;  // configuration file, or nullptr for the command line
    int line;
    const char* word;  // the command-line word, when path is nullptr
};
Origin current_origin = {nullptr, 0, nullptr};

// Files being read, outermost first, identified by device and inode so that
// a file included again under another name is still recognised.
struct OpenFile {
    dev_t dev;
    ino_t ino;
};
std::vector<OpenFile> include_stack;
// Every configuration file read since the store was emptied.
std::vector<std::string> files_read;

[[noreturn]] void origin_error(const char* what) {
    if (current_origin.path)
        Fatal("Error in config file %s line %d: %s\n", current_origin.path, current_origin.line,
              what);
    Fatal("Error in passed argument: %s: %s\n", current_origin.word ? current_origin.word : "",
          what);
}

// The command-line forms that look like settings but are not "-KEY VALUE".
void check_key_word(const char* word) {
    if (word[1] == '-')
        Fatal(
            "Error in passed argument: %s: write -%s VALUE (one hyphen, the value as the next "
            "word)\n",
            word, word + 2);
    if (const char* equals = strchr(word, '='))
        Fatal(
            "Error in passed argument: %s: write %.*s %s (the value as the next word, "
            "without =)\n",
            word, int(equals - word), word, equals + 1);
    // No key starts with a digit: this is a negative number meant as a value,
    // which would otherwise take the place of the key before it.
    if (word[1] >= '0' && word[1] <= '9')
        Fatal(
            "Error in passed argument: %s: a value cannot begin with - on the command line; "
            "write \" %s\" (with a leading blank) or put the setting in a configuration file\n",
            word, word);
}

// The input walk reads TARGET-PATH, TARGET-PATH-2, ... up to the first
// missing one: a numbered key after that gap is never read.
void report_unread_inputs() {
    int gap = 1;
    for (;; ++gap) {
        const std::string key = gap == 1 ? "target-path" : "target-path-" + std::to_string(gap);
        if (!ConfigStored(key.c_str())) break;
    }
    const std::string prefix = "target-path-";
    for (const std::string& key : definition_order) {
        if (key.compare(0, prefix.size(), prefix) != 0 || !FindKey(key.c_str())) continue;
        if (atoi(key.c_str() + prefix.size()) <= gap) continue;
        fprintf(stderr,
                "Warning: TARGET-PATH-%s is never read: the inputs end at the first missing key, "
                "%s\n",
                key.c_str() + prefix.size(),
                gap == 1 ? "TARGET-PATH" : ("TARGET-PATH-" + std::to_string(gap)).c_str());
    }
}

void lower_ascii(char* text) {
    for (; *text; ++text)
        if (*text >= 'A' && *text <= 'Z') *text = char(*text - 'A' + 'a');
}

}  // namespace

const std::vector<std::string>& ConfigFilesRead() { return files_read; }

void ConfigReset() {
    files_read.clear();
    configmap().clear();
    definition_order.clear();
    command_line_keys.clear();
    include_stack.clear();
    current_origin = {nullptr, 0, nullptr};
}

char* trim(char* text) {
    size_t n = strlen(text);
    size_t start = 0;
    while (start < n && isspace((unsigned char)text[start])) ++start;
    while (n > start && isspace((unsigned char)text[n - 1])) --n;
    if (start) memmove(text, text + start, n - start);
    text[n - start] = 0;
    return text;
}

int32_t config_atoi(const char* text) {
    if (!text) return 0;
    while (isspace((unsigned char)*text)) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (*text - '0');
        if (value > (int64_t)INT32_MAX + 1) value = (int64_t)INT32_MAX + 1;
    }
    if (negative) return int32_t(-value);
    return value > INT32_MAX ? INT32_MAX : int32_t(value);
}

int32_t ConfigInt(const char* name, int32_t absent) {
    const char* value = Config(name);
    return value ? config_atoi(value) : absent;
}

double ConfigReal(const char* name, double absent) {
    const char* value = Config(name);
    return value ? strtod(value, nullptr) : absent;
}

bool ConfigIs(const char* name, const char* value) { return text_iequal(Config(name), value); }

const char* Config(const char* name) {
    const KeyInfo* key = name ? FindKey(name) : nullptr;
    if (!key)
        Fatal(
            "Internal error: configuration key %s is read but missing from the key table "
            "(src/kavrin-keys.cpp)\n",
            name ? name : "(null)");
    const char* value = ConfigStored(name);
    if (value) CheckKeyValue(*key, value);
    return value;
}

const char* ConfigStored(const char* name) {
    if (!name || strlen(name) > CONFIG_KEY_MAX) return nullptr;
    char key[CONFIG_KEY_MAX + 1];
    strcpy(key, name);
    lower_ascii(key);
    auto& map = configmap();
    auto it = map.find(key);
    return it == map.end() || it->second->unset ? nullptr : it->second->value;
}

namespace {

void read_config_file(const char* path, const std::string& missing_note);

// Where presets are looked up by name: the share directory of the prefix
// the binary is installed in or, for a build tree run in place, the
// sources' configs/.
std::vector<std::string> preset_directories() {
    std::vector<std::string> dirs;
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        std::string prefix(exe, size_t(n));
        for (int up = 0; up < 2 && prefix.rfind('/') != std::string::npos; ++up)
            prefix.erase(prefix.rfind('/'));
        if (is_directory((prefix + "/share/kavrin/configs").c_str()))
            dirs.push_back(prefix + "/share/kavrin/configs");
    }
#ifdef KAVRIN_SOURCE_CONFIGS
    if (dirs.empty()) dirs.push_back(KAVRIN_SOURCE_CONFIGS);
#endif
    return dirs;
}

bool is_regular_file(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "-config english-adhoc": a bare name that is no file here names an
// installed preset, with or without its ".txt". A file of that name in the
// working directory wins, as it always did.
void include_config(const char* value) {
    struct stat st;
    if (strchr(value, '/') || !*value || stat(value, &st) == 0 || errno != ENOENT) {
        read_config_file(value, "");
        return;
    }
    std::string searched;
    for (const std::string& dir : preset_directories()) {
        for (const char* ext : {"", ".txt"}) {
            const std::string candidate = dir + "/" + value + ext;
            if (is_regular_file(candidate)) {
                read_config_file(candidate.c_str(), "");
                return;
            }
        }
        searched += (searched.empty() ? "" : " or ") + dir;
    }
    read_config_file(value, searched.empty() ? "" : " (nor is it a preset in " + searched + ")");
}

// "unset = KEY" (-unset KEY): KEY reads as never defined until it is
// defined again.
void unset_key(const char* value) {
    if (!FindKey(value)) {
        const char* near = ClosestKey(value);
        const std::string what = std::string("unset ") + value + ": no such key" +
                                 (near ? std::string(" (did you mean ") + near + "?)" : "");
        origin_error(what.c_str());
    }
    std::string key(value);
    lower_ascii(key.data());
    auto& slot = configmap()[key];
    if (!slot) {
        slot = std::make_unique<ConfigEntry>();
        definition_order.push_back(key);
    }
    slot->value[0] = '\0';
    slot->unset = true;
}

}  // namespace

void configadd(const char* key, const char* value) {
    if (strcmp(key, "config") == 0) {
        include_config(value);
        return;
    }
    if (strcmp(key, "unset") == 0) {
        unset_key(value);
        return;
    }
    if (strlen(key) > CONFIG_KEY_MAX) origin_error("key longer than 127 characters");
    if (strlen(value) > CONFIG_VALUE_MAX) origin_error("value longer than 1023 characters");
    auto& slot = configmap()[key];
    if (!slot) {
        slot = std::make_unique<ConfigEntry>();
        definition_order.push_back(key);
    }
    strcpy(slot->value, value);
    slot->unset = false;
}

void ConfigOverride(const char* name, const char* value) {
    std::string key(name);
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    Origin saved = current_origin;
    current_origin = {nullptr, 0, name};
    configadd(key.c_str(), value);
    current_origin = saved;
}

namespace {

// Configuration files are small texts read line by line: a device, FIFO or
// directory would never end, block or read as nothing.
constexpr uint64_t CONFIG_FILE_MAX = 16 * MiB_BYTES;

FILE* open_config_file(const char* path) {
    return OpenRegularFile(path, "Configuration file", CONFIG_FILE_MAX);
}

// The file being read and where pairs come from, restored when the file
// is done, also when a fatal error unwinds out of it.
struct IncludeScope {
    IncludeScope(dev_t dev, ino_t ino) : saved(current_origin) {
        include_stack.push_back({dev, ino});
    }
    ~IncludeScope() {
        include_stack.pop_back();
        current_origin = saved;
    }
    IncludeScope(const IncludeScope&) = delete;
    IncludeScope& operator=(const IncludeScope&) = delete;
    Origin saved;
};

}  // namespace

void ConfigDefaultFile(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0 && errno == ENOENT) {
        fprintf(stderr, "Config file %s not found\n", path);
        return;
    }
    ConfigFile(path);
}

int ConfigParseLine(char* line, char** key, char** value) {
    char* text = trim(line);
    if (!*text || *text == '#') return 0;
    char* equals = strchr(text, '=');
    if (!equals) return -1;
    *equals = 0;
    *key = trim(text);
    *value = trim(equals + 1);
    lower_ascii(*key);
    return 1;
}

namespace {

// A value in matching quotes stands for what is between them, so that
// STOPLIST = "stop.txt" names stop.txt; a value with the quote inside as
// well (a query text, say) is kept as it is.
void unquote(std::string& value) {
    if (value.size() < 2 || (value[0] != '"' && value[0] != '\'')) return;
    if (value.back() != value[0] || value.find(value[0], 1) != value.size() - 1) return;
    value = value.substr(1, value.size() - 2);
}

constexpr char kConfigDir[] = "${CONFIG-DIR}";

// ${CONFIG-DIR} is the folder of the file the line is in (of `path`; the
// working directory on the command line), so that a preset names the files
// beside it wherever it is loaded from. Plain relative paths keep meaning
// the working directory.
void expand_config_dir(std::string& value, const char* path) {
    std::string dir = ".";
    if (path) {
        const char* slash = strrchr(path, '/');
        if (slash) dir = slash == path ? "/" : std::string(path, slash);
    }
    std::string out;
    for (size_t at = 0;;) {
        const size_t found = value.find("${", at);
        if (found == std::string::npos) {
            out.append(value, at, std::string::npos);
            break;
        }
        out.append(value, at, found - at);
        if (value.compare(found, sizeof kConfigDir - 1, kConfigDir) == 0) {
            out += dir;
            at = found + sizeof kConfigDir - 1;
            continue;
        }
        const size_t close = value.find('}', found);
        const std::string name =
            value.substr(found, close == std::string::npos ? std::string::npos : close - found + 1);
        if (current_origin.path)
            fprintf(stderr,
                    "Warning: config file %s line %d: %s is kept as written; the one name "
                    "replaced in values is %s (the folder of the configuration file)\n",
                    current_origin.path, current_origin.line, name.c_str(), kConfigDir);
        else
            fprintf(stderr,
                    "Warning: %s: %s is kept as written; the one name replaced in values is %s\n",
                    current_origin.word ? current_origin.word : "", name.c_str(), kConfigDir);
        out.append(value, found, 2);
        at = found + 2;
    }
    value = out;
}

// The message for a line without "=", with the fix for "KEY: VALUE".
[[noreturn]] void no_equals_error(const char* path, int number, const char* line) {
    const char* colon = strchr(line, ':');
    bool key_like = colon && colon != line;
    for (const char* c = line; key_like && c < colon; ++c)
        key_like = isalnum((unsigned char)*c) || *c == '-' || *c == '_';
    if (key_like) {
        const char* value = colon + 1;
        while (isspace((unsigned char)*value)) ++value;
        Fatal("Error in config file %s line %d: = not found: write %.*s = %s\n", path, number,
              int(colon - line), line, value);
    }
    Fatal(
        "Error in config file %s line %d: = not found: write KEY = VALUE (comment lines start "
        "with #)\n",
        path, number);
}

}  // namespace

void ConfigFile(const char* path) { read_config_file(path, ""); }

namespace {

void read_config_file(const char* path, const std::string& missing_note) {
    struct stat path_st;
    const bool directory = stat(path, &path_st) == 0 && S_ISDIR(path_st.st_mode);
    FilePtr file(directory ? nullptr : open_config_file(path));
    if (!file) {
        const std::string why = directory ? "it is a directory" : strerror(errno);
        const std::string what =
            "cannot read config file " + std::string(path) + ": " + why + missing_note;
        if (current_origin.path || current_origin.word) origin_error(what.c_str());
        Fatal("Error: %s\n", what.c_str());
    }
    files_read.push_back(path);
    struct stat st = {};
    if (fstat(fileno(file.get()), &st) == 0) {
        for (const OpenFile& open : include_stack)
            if (open.dev == st.st_dev && open.ino == st.st_ino)
                origin_error(
                    (std::string("include cycle: ") + path + " is already being read").c_str());
    }
    const IncludeScope scope(st.st_dev, st.st_ino);
    // The path must outlive the loop's error messages; the caller's text does.
    static thread_local char line[16384];
    int number = 0;
    while (fgets(line, sizeof line, file.get())) {
        ++number;
        char *key, *value;
        const int kind = ConfigParseLine(line, &key, &value);
        if (kind == 0) continue;
        if (kind < 0) no_equals_error(path, number, line);
        current_origin = {path, number, nullptr};
        // configadd may recurse into an include that reuses `line`: copy out.
        std::string key_copy(key), value_copy(value);
        unquote(value_copy);
        expand_config_dir(value_copy, path);
        configadd(key_copy.c_str(), value_copy.c_str());
        current_origin = scope.saved;
    }
}

}  // namespace

void ConfigCLI(int argc, char** argv) {
    std::string pending;
    bool have_pending = false;
    for (int i = 2; i < argc; ++i) {
        const char* word = argv[i];
        if (strcmp(word, "-") == 0 && have_pending)
            Fatal(
                "Error in passed argument: -%s -: to unset the key write -unset %s; else give "
                "it a value\n",
                pending.c_str(), pending.c_str());
        if (word[0] == '-') {
            check_key_word(word);
            // A key right after a key: the first one was given no value.
            if (have_pending && !pending.empty())
                Fatal("Error in passed argument: -%s has no value: write -%s VALUE\n",
                      pending.c_str(), pending.c_str());
            pending = word + 1;
            have_pending = true;
            continue;
        }
        if (!have_pending || pending.empty())
            Fatal(
                "Error in passed argument: %s: a value with no -KEY before it; write -KEY VALUE\n",
                word);
        std::string key(pending), value(word);
        key = std::string(trim(key.data()));
        value = std::string(trim(value.data()));
        lower_ascii(key.data());
        unquote(value);
        expand_config_dir(value, nullptr);
        if (key != "config" && key != "unset") command_line_keys.push_back(key);
        Origin saved = current_origin;
        current_origin = {nullptr, 0, argv[i - 1]};
        configadd(key.c_str(), value.c_str());
        current_origin = saved;
        have_pending = false;
    }
    if (have_pending && !pending.empty())
        Fatal("Error in passed argument: -%s has no value: write -%s VALUE\n", pending.c_str(),
              pending.c_str());
}

void ConfigReportUnknownKeys() {
    for (const std::string& key : definition_order) {
        if (FindKey(key.c_str())) continue;
        std::string shown(key);
        for (char& c : shown) c = char(toupper((unsigned char)c));
        const char* near = ClosestKey(key.c_str());
        const bool typed = std::find(command_line_keys.begin(), command_line_keys.end(), key) !=
                           command_line_keys.end();
        if (typed && near)
            Fatal("Error in passed argument: -%s: unknown configuration key (did you mean -%s?)\n",
                  shown.c_str(), near);
        if (typed)
            Fatal(
                "Error in passed argument: -%s: unknown configuration key; kavrin help lists the "
                "keys\n",
                shown.c_str());
        if (near)
            fprintf(stderr, "Warning: unknown configuration key %s (did you mean %s?)\n",
                    shown.c_str(), near);
        else
            fprintf(stderr, "Warning: unknown configuration key %s\n", shown.c_str());
    }
    report_unread_inputs();
}
