/*
 * Turns each topic of a topic file into a query signature and writes two files of parallel
 * records, one with the signature's bits and one with its mask bits. The index is opened first,
 * because its layout and header settings size the buffers and fill both headers. ForEachTopic then
 * drives a callback that reuses one record buffer for every topic. Commits are held from before
 * the first open until both files are committed, so that they appear together.
 */
#include "kavrin-topicsigs.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "kavrin-config.h"
#include "kavrin-docname.h"
#include "kavrin-fatal.h"
#include "kavrin-output.h"
#include "kavrin-process.h"
#include "kavrin-search.h"
#include "kavrin-sigfile.h"
#include "kavrin-signature.h"
#include "kavrin-topic.h"

namespace {

void write_bytes(OutputFile* out, const unsigned char* bytes, size_t size) {
    if (fwrite(bytes, 1, size, out->file) != size) OutputFailed(out, errno);
    if (const int error = OutputWrote(out, size)) OutputFailed(out, error);
}

}  // namespace

void RunTopicSignatures() {
    const char* path = Config("TOPIC-SIGNATURES-PATH");
    if (!path)
        Fatal(
            "TOPIC-SIGNATURES-PATH is not set: name the signature file to write the topics' "
            "signatures to\n");
    for (const char* key : {"SIGNATURE-PATH", "TERMSTATS-PATH", "TOPIC-PATH"})
        OutputNoteInput(key, Config(key));
    // The index's width, density, seed, method and name length, so that the
    // records compare with the documents'.
    const SearchPtr state(InitSearch());
    const SignatureFileLayout& layout = state->layout;
    const size_t names = size_t(layout.max_name_length);
    const size_t bytes = size_t(layout.width) / 8;
    // Rounded up, while `bytes` rounds down: they agree at a width that is a multiple of 8, but a
    // width of 1001 gives 126 here and 125 there. The flattening buffers take the larger size.
    const size_t flat = (size_t(layout.width) + 7) / 8;

    const std::string mask_path = std::string(path) + ".mask";
    OutputHoldCommits();
    OutputFile* out = nullptr;
    OutputFile* masks = nullptr;
    // Started at the first topic: a topic file that cannot be read is
    // refused before anything is written.
    const auto open_outputs = [&] {
        out = OutputOpen("TOPIC-SIGNATURES-PATH", path, "topic signature file");
        masks = OutputOpen("TOPIC-SIGNATURES-PATH", mask_path.c_str(), "topic signature mask file");
        unsigned char header[SIGFILE_HEADER_BYTES];
        EncodeSignatureHeader(header, layout.max_name_length, layout.width, state->header.density,
                              state->header.seed, state->header.method);
        // Both files get the same header, so the mask file reads as a signature file of the same
        // width and name length.
        write_bytes(out, header, sizeof header);
        write_bytes(masks, header, sizeof header);
    };

    std::vector<unsigned char> record(SigRecordSize(names, size_t(layout.width)));
    std::vector<unsigned char> bits(flat), mask(flat);
    std::set<std::string> stored;
    long long cut = 0, merged = 0;
    std::string first_cut;
    const long long topics = ForEachTopic(state.get(), [&](const char* topic, const char* text) {
        if (!out) open_outputs();
        Signature* sig = CreateQuerySignature(state.get(), text);
        FlattenSignature(sig, bits.data(), mask.data());
        SignatureDestroy(sig);
        // Occurrences against different terms: the term sequence a b a leaves `total` at 3 and
        // `distinct` at 2.
        int32_t total = 0;
        std::set<std::string> distinct;
        ForEachQueryTerm(text, state->charmask, [&](char* term, size_t length) {
            ++total;
            distinct.emplace(term, length);
        });
        // The buffer still holds the previous topic's record; without the clearing a shorter
        // identifier would keep the tail of a longer one.
        std::fill(record.begin(), record.end(), 0);
        // Looking one byte past the limit is enough to notice a cut: with `names` at 31, an
        // identifier of 40 characters measures 32, and 31 bytes are copied.
        const size_t name_length = strnlen(topic, names + 1);
        if (name_length > names && cut++ == 0) first_cut = topic;
        memcpy(record.data(), topic, std::min(name_length, names));
        // Everything after the name is still zero here, so even a name of full length reads as a
        // terminated string.
        if (!stored.emplace(reinterpret_cast<const char*>(record.data())).second) ++merged;
        const int32_t length = int32_t(std::min(strlen(text), size_t(INT32_MAX)));
        SigPutField(record.data(), names, SIG_UNIQUE_TERMS, int32_t(distinct.size()));
        SigPutField(record.data(), names, SIG_TEXT_LENGTH, length);
        SigPutField(record.data(), names, SIG_TOTAL_TERMS, total);
        SigPutField(record.data(), names, SIG_QUALITY, length);
        SigPutField(record.data(), names, SIG_OFFSET_BEGIN, 0);
        SigPutField(record.data(), names, SIG_OFFSET_END, length);
        unsigned char* at = record.data() + SigBitsOffset(names);
        memcpy(at, bits.data(), bytes);
        write_bytes(out, record.data(), record.size());
        // Only the bits change between the two writes, so a topic's records in both files carry
        // the same name and counts.
        memcpy(at, mask.data(), bytes);
        write_bytes(masks, record.data(), record.size());
    });
    if (cut > 0) {
        std::string scratch;
        fprintf(stderr,
                "Warning: %lld topic identifiers (such as %s) are longer than MAX-DOCNAME-LENGTH "
                "%d of %s and were cut%s\n",
                cut, std::string(PrintableName(first_cut.c_str(), scratch)).c_str(),
                int(layout.max_name_length), state->path.c_str(),
                merged > 0 ? "; some cut names became equal" : "");
    }
    // Both pointers are set by now, as ForEachTopic ends the run when it finds no topic.
    OutputCommit(out);
    OutputCommit(masks);
    OutputPlaceHeld();
    fprintf(stderr, "Topic signatures: %lld topics written to %s and %s\n", topics, path,
            mask_path.c_str());
}
