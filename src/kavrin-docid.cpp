#include "kavrin-docid.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>

#include "kavrin-config.h"
#include "kavrin-file.h"
#include "kavrin-keys.h"

namespace {

// Identifier mapping: identifier -> replacement ("NULL": leave the document
// out). A later record for the same identifier replaces an earlier one.
std::unordered_map<std::string, std::string> docid_mapping;

// DOCID-TEXT skip: the element a document's identifier was read from is
// blanked before its text becomes terms, so that the identifier is no term
// of its own and documents of the same text get the same signature.
// Blanks rather than removal keep the other terms' offsets and the text's
// length as they are.
bool blank_identifier = false;

void blank_text(char* from, size_t length) { memset(from, ' ', length); }

// Reads one whitespace-separated word; false at the end of the file.
bool read_word(FILE* file, std::string& word) {
    word.clear();
    int c;
    while ((c = getc(file)) != EOF && isspace(c)) {
    }
    while (c != EOF && !isspace(c)) {
        word.push_back(char(c));
        c = getc(file);
    }
    return !word.empty();
}

}  // namespace

void Docid_InitCfg() {
    blank_identifier = ConfigIs("DOCID-TEXT", "skip");
    const char* path = Config("MEDTRACK-MAPPING-FILE");
    if (!path) return;
    const char* records_value = Config("MEDTRACK-MAPPING-RECORDS");
    if (!records_value)
        Fatal("MEDTRACK-MAPPING-FILE is set but MEDTRACK-MAPPING-RECORDS is missing\n");
    // A mapping of a whole collection's identifiers: large, but not endless.
    constexpr uint64_t MAPPING_FILE_MAX = 4096 * MiB_BYTES;
    const FilePtr file(OpenRegularFile(path, "MEDTRACK-MAPPING-FILE", MAPPING_FILE_MAX));
    if (!file)
        Fatal("Cannot open MEDTRACK-MAPPING-FILE %s: %s; name the mapping file or unset the key\n",
              path, strerror(errno));
    int32_t records = config_atoi(records_value);
    const char* types = Config("MEDTRACK-MAPPING-TYPE");
    std::string from, type, to;
    for (int32_t i = 0; i < records; ++i) {
        if (!read_word(file.get(), from) || !read_word(file.get(), type) ||
            !read_word(file.get(), to))
            Fatal("MEDTRACK-MAPPING-FILE %s holds %d records, MEDTRACK-MAPPING-RECORDS is %d\n",
                  path, i, records);
        bool selected = !types || strstr(types, type.c_str());
        docid_mapping[from] = selected ? to : "NULL";
    }
}

namespace {

// The identifier of a document of `path` and `text` by DOCID-FORMAT, and
// for "xmlfield" the element it was read from, [*element_begin,
// *element_end), when there was one (null otherwise).
char* document_id(const char* path, const char* text, const char** element_begin,
                  const char** element_end) {
    *element_begin = *element_end = nullptr;
    const char* format = Config("DOCID-FORMAT");
    std::string id;
    if (text_iequal(format, "path")) {
        id = path;
    } else if (text_iequal(format, "basename.ext") || text_iequal(format, "basename")) {
        const char* slash = strrchr(path, '/');
        id = slash ? slash + 1 : path;
        if (text_iequal(format, "basename")) {
            size_t dot = id.rfind('.');
            if (dot != std::string::npos) id.erase(dot);
        }
    } else if (text_iequal(format, "xmlfield")) {
        const char* field = Config("XML-DOCID-FIELD");
        if (!field) Fatal("DOCID-FORMAT=xmlfield but XML-DOCID-FIELD unspecified\n");
        std::string open = std::string("<") + field + ">";
        std::string close = std::string("</") + field + ">";
        // The closing tag is looked for after the opening one, so a stray
        // closing tag earlier in the text never gives a negative length.
        const char* begin = strstr(text, open.c_str());
        const char* end = begin ? strstr(begin + open.size(), close.c_str()) : nullptr;
        if (end) {
            id.assign(begin + open.size(), end);
            *element_begin = begin;
            *element_end = end + close.size();
        } else {
            id = path;
        }
    } else {
        Fatal("DOCID-FORMAT invalid.\n");
    }
    if (!docid_mapping.empty()) {
        auto it = docid_mapping.find(id);
        if (it != docid_mapping.end()) id = it->second;
    }
    char* copy = strdup(id.c_str());
    if (!copy) Fatal("Out of memory making the identifier of a document of %s\n", path);
    return copy;
}

}  // namespace

char* DocumentIDBlanked(const char* path, char* text) {
    const char *begin, *end;
    char* id = document_id(path, text, &begin, &end);
    if (blank_identifier && begin) blank_text(text + (begin - text), size_t(end - begin));
    return id;
}

char* DocumentID(const char* path, const char* text) {
    const char *begin, *end;
    return document_id(path, text, &begin, &end);
}

void BlankIdentifier(char* text, size_t length) {
    if (blank_identifier) blank_text(text, length);
}

void Docid_Reset() {
    docid_mapping.clear();
    blank_identifier = false;
}
