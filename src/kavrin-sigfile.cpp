/*
 * Opens signature files, validates their headers, works out where their records lie, and computes
 * checksums that identify their contents. Opening decodes the header, checks it, then divides the
 * bytes after it into whole records and a remainder; the strict open refuses a remainder, while
 * the inspecting one hands it to its caller. Fingerprints and record checksums take their offsets
 * from the layout stored at opening, so they need an open SignatureFile. They read through pread,
 * which leaves the stream position alone for a sequential reader. The header encoder writes the
 * field offsets that the header reader expects.
 */
#include "kavrin-sigfile.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "kavrin-config.h"
#include "kavrin-endian.h"

namespace {

// Where the method text starts: after the seed field from version 2 on.
constexpr size_t METHOD_AT = 24;
constexpr size_t METHOD_AT_V1 = 20;

// Header bytes of a version: the seed field came with version 2.
int32_t header_bytes(int32_t version) {
    return version > 1 ? SIGFILE_HEADER_BYTES : SIGFILE_HEADER_BYTES_V1;
}

// Reads the header fields in file order, then the method text, refusing a
// file that cannot be a signature file, in the order the checks are made;
// each refusal names the file and what is wrong with it.
SignatureFileHeader read_header(FILE* file, int64_t size, const char* path) {
    if (size == 0)
        Fatal("Signature file %s is empty, not a signature file: build it with index mode\n", path);
    // Eight bytes hold the header size and the version, and the version must be known before the
    // length of the rest can be judged.
    if (size < 8)
        Fatal("Signature file %s is not a signature file: its %lld bytes cannot hold a header\n",
              path, static_cast<long long>(size));
    unsigned char bytes[SIGFILE_HEADER_BYTES];
    // Asks for the longer header whatever the version. A version-1 file without records yields
    // just 84 bytes, so whether enough arrived is tested once the version is known.
    const size_t got = fread(bytes, 1, size_t(std::min<int64_t>(size, SIGFILE_HEADER_BYTES)), file);
    if (got < 8) Fatal("Signature file %s: reading its header failed\n", path);
    SignatureFileHeader h{};
    h.header_size = le32_load_signed(bytes);
    h.version = le32_load_signed(bytes + 4);
    if (h.version < 1 || h.version > SIGFILE_VERSION)
        Fatal(
            "Signature file %s is not a signature file: its format version field is %d (signature "
            "files have version 1 or 2)\n",
            path, h.version);
    const int32_t needed = header_bytes(h.version);
    if (size < needed)
        Fatal("Signature file %s ends inside its %d-byte header (%lld bytes): it is truncated\n",
              path, needed, static_cast<long long>(size));
    if (got < size_t(needed)) Fatal("Signature file %s: reading its header failed\n", path);
    // A larger header size is accepted, since records start at that offset. Negative values are
    // refused here too.
    if (h.header_size < needed)
        Fatal(
            "Signature file %s is not a signature file: header size %d is smaller than the header "
            "(%d bytes)\n",
            path, h.header_size, needed);
    // Equality passes: such a file has a header and no records.
    if (h.header_size > size)
        Fatal(
            "Signature file %s ends inside its header (header size %d, %lld bytes): it is "
            "truncated\n",
            path, h.header_size, static_cast<long long>(size));
    h.max_name_length = le32_load_signed(bytes + 8);
    h.width = le32_load_signed(bytes + 12);
    h.density = le32_load_signed(bytes + 16);
    // In version 1, byte 20 already belongs to the method text.
    h.seed = h.version > 1 ? le32_load_signed(bytes + 20) : 0;
    const unsigned char* method = bytes + (h.version > 1 ? METHOD_AT : METHOD_AT_V1);
    memcpy(h.method, method, SIGFILE_METHOD_BYTES);
    // The stored field may fill all 64 bytes without a NUL, so the extra array byte ends the
    // string.
    h.method[SIGFILE_METHOD_BYTES] = '\0';
    return h;
}

// Admits the values the layout arithmetic can take. The sign tests come before the size test
// because a negative number cast to size_t would turn huge, and the record size must fit the
// int32_t that holds it in the layout. For N = 15 and W = 1024 a record has 15 + 33 + 128 = 176
// bytes.
void check_header(const SignatureFileHeader& h, const char* path) {
    if (h.max_name_length < 0)
        Fatal("Signature file %s has an unusable header: negative name length %d\n", path,
              h.max_name_length);
    if (h.width <= 0 || h.width % 8 != 0)
        Fatal(
            "Signature file %s has an unusable header: signature width %d is not a positive "
            "multiple of 8\n",
            path, h.width);
    if (SigRecordSize(size_t(h.max_name_length), size_t(h.width)) > size_t(INT32_MAX))
        Fatal("Signature file %s has an unusable header: records of %zu bytes are too large\n",
              path, SigRecordSize(size_t(h.max_name_length), size_t(h.width)));
}

}  // namespace

void RefuseTruncatedSignatureFile(const char* path, int64_t partial_bytes) {
    Fatal(
        "Signature file %s ends inside a record (%lld bytes after the last whole record): it "
        "is truncated\n",
        path, static_cast<long long>(partial_bytes));
}

bool OpenSignatureFile(SignatureFile* sf, const char* path) {
    int64_t partial = 0;
    if (!InspectSignatureFile(sf, path, &partial)) return false;
    if (partial) {
        // The refusal does not return, so the stream is closed first; an sf outliving an unwinding
        // fatal error would otherwise keep it open.
        CloseSignatureFile(sf);
        RefuseTruncatedSignatureFile(path, partial);
    }
    return true;
}

// When the file cannot be opened, neither sf nor partial_bytes is touched. The stream stays with
// the local owner until the header has passed its checks, and moves into sf last.
bool InspectSignatureFile(SignatureFile* sf, const char* path, int64_t* partial_bytes) {
    // A FIFO is refused below rather than waited on.
    FilePtr owner(path ? OpenWithoutBlocking(path) : nullptr);
    FILE* file = owner.get();
    if (!file) return false;
    sf->path = path;
    struct stat st;
    if (fstat(fileno(file), &st) != 0)
        Fatal("Signature file %s: cannot find its size: %s\n", path, strerror(errno));
    if (!S_ISREG(st.st_mode))
        Fatal("Signature file %s is not a regular file: name a file written by index mode\n", path);
    sf->size = int64_t(st.st_size);
    sf->header = read_header(file, sf->size, path);
    check_header(sf->header, path);
    const SignatureFileHeader& h = sf->header;
    SignatureFileLayout& l = sf->layout;
    l.header_size = h.header_size;
    l.max_name_length = h.max_name_length;
    l.width = h.width;
    l.bits_offset = int32_t(SigBitsOffset(size_t(h.max_name_length)));
    l.record_size = int32_t(SigRecordSize(size_t(h.max_name_length), size_t(h.width)));
    // Not negative, as the header size is at most the file size. With 620 bytes, a header of 88
    // and records of 176, the body is 532: three records and 4 bytes over.
    const int64_t body = sf->size - h.header_size;
    sf->records = body / l.record_size;
    *partial_bytes = body % l.record_size;
    sf->file = std::move(owner);
    // Needs both the layout and the stream in place. The header read may have gone past the first
    // record, as with a version-1 header of 84 bytes.
    RewindSignatureFile(sf);
    return true;
}

void CloseSignatureFile(SignatureFile* sf) { sf->file.reset(); }

void RewindSignatureFile(SignatureFile* sf) {
    if (fseeko(sf->file.get(), off_t(sf->layout.header_size), SEEK_SET) != 0)
        Fatal("Signature file %s: cannot seek to its first record\n", sf->path.c_str());
}

namespace {

// CRC-32 of `length` bytes at `offset`, read without moving the stream.
uint32_t crc_of(const SignatureFile& sf, int64_t offset, int64_t length) {
    // This call returns the starting value 0, which is also the result for a length of 0.
    uLong crc = crc32(0L, Z_NULL, 0);
    std::vector<unsigned char> chunk(size_t(1) << 16);
    const int fd = fileno(sf.file.get());
    while (length > 0) {
        const size_t want = size_t(std::min<int64_t>(length, int64_t(chunk.size())));
        // pread may deliver less than asked, so the loop advances by what arrived.
        const ssize_t got = pread(fd, chunk.data(), want, off_t(offset));
        if (got <= 0)
            Fatal("Signature file %s: reading it failed: %s\n", sf.path.c_str(),
                  got < 0 ? strerror(errno) : "it became shorter");
        crc = crc32(crc, chunk.data(), uInt(got));
        offset += got;
        length -= got;
    }
    return uint32_t(crc);
}

}  // namespace

// Its cost does not grow with the record count, as records between the first and last are not
// read. With a single record both record checksums cover that same record.
SignatureFileFingerprint FingerprintSignatureFile(const SignatureFile& sf) {
    const SignatureFileLayout& l = sf.layout;
    SignatureFileFingerprint f{};
    f.records = sf.records;
    f.width = l.width;
    f.size = sf.size;
    f.header_crc = crc_of(sf, 0, l.header_size);
    if (sf.records > 0) {
        f.first_record_crc = crc_of(sf, l.header_size, l.record_size);
        f.last_record_crc =
            crc_of(sf, l.header_size + (sf.records - 1) * int64_t(l.record_size), l.record_size);
    }
    return f;
}

// The range is not compared with the record count; one running past the end of the file ends the
// run in crc_of. With a header of 88 and records of 176, first = 2 and count = 3 cover 528 bytes
// from offset 440.
uint32_t SignatureRecordsCrc(const SignatureFile& sf, int64_t first, int64_t count) {
    const SignatureFileLayout& l = sf.layout;
    return crc_of(sf, l.header_size + first * int64_t(l.record_size),
                  count * int64_t(l.record_size));
}

// Stops at the first difference, so later ones go unreported. The result is a string literal that
// the caller must not free.
const char* FingerprintDifference(const SignatureFileFingerprint& built,
                                  const SignatureFileFingerprint& now) {
    if (built.records != now.records || built.width != now.width || built.size != now.size)
        return "record count, width or size";
    if (built.header_crc != now.header_crc) return "header";
    if (built.first_record_crc != now.first_record_crc) return "first record";
    if (built.last_record_crc != now.last_record_crc) return "last record";
    return nullptr;
}

void EncodeSignatureHeader(unsigned char out[SIGFILE_HEADER_BYTES], int32_t max_name_length,
                           int32_t width, int32_t density, int32_t seed, const char* method) {
    // Zeroes the tail that a method text shorter than its field leaves unwritten.
    memset(out, 0, SIGFILE_HEADER_BYTES);
    const int32_t fields[] = {
        SIGFILE_HEADER_BYTES, SIGFILE_VERSION, max_name_length, width, density, seed};
    // Six fields of four bytes fill bytes 0 to 23, just up to METHOD_AT.
    for (size_t i = 0; i < 6; ++i) le32_store(out + 4 * i, uint32_t(fields[i]));
    memcpy(out + METHOD_AT, method, strnlen(method, SIGFILE_METHOD_BYTES));
}

void ReadSignatureBytes(int fd, const char* path, void* to, size_t bytes, off_t offset) {
    size_t done = 0;
    while (done < bytes) {
        const ssize_t n =
            pread(fd, static_cast<char*>(to) + done, bytes - done, offset + off_t(done));
        // An interrupted read is repeated at the same offset; end of file gives 0 and falls
        // through to the refusal.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) Fatal("Signature file %s: reading its records failed\n", path);
        done += size_t(n);
    }
}
