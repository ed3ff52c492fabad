/*
 * Checks SuperFastHash against a table of expected values and against input that has nothing to
 * hash. Each line of the vector file holds an escaped input, a tab and the decimal hash; Unescape
 * turns the input back into raw bytes, which may include zeros, before it is hashed with an
 * explicit length.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "superfasthash.h"

namespace {

// \xHH is one byte and \\ one backslash; every other character is itself.
std::string Unescape(const std::string& text) {
    std::string bytes;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
            bytes += '\\';
            ++i;
        } else if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            // The two hex digits give 0 to 255, and the cast keeps the bit pattern, so \x80
            // becomes the single byte 0x80.
            bytes += char(std::stoi(text.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            bytes += text[i];
        }
    }
    return bytes;
}

}  // namespace

TEST(SuperFastHash, ReferenceVectors) {
    std::ifstream in(std::string(KAVRIN_FIXTURES) + "/superfasthash/vectors.tsv");
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        // Splitting at the last tab leaves any earlier tab in the input.
        const size_t tab = line.rfind('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        const std::string bytes = Unescape(line.substr(0, tab));
        const uint32_t expected = uint32_t(std::stoul(line.substr(tab + 1)));
        ++count;
        SCOPED_TRACE("line " + std::to_string(count) + ", " + std::to_string(bytes.size()) +
                     " bytes");
        if (count == 6) {  // the 4096-byte pattern, byte i = (i % 256) - 128
            ASSERT_EQ(bytes.size(), 4096u);
            for (size_t i = 0; i < bytes.size(); ++i)
                ASSERT_EQ((unsigned char)bytes[i], (i + 128) % 256);
        }
        EXPECT_EQ(SuperFastHash(bytes.data(), int(bytes.size())), expected);
    }
    // Guards against a missing or shortened file, which would otherwise pass with few or no
    // comparisons.
    EXPECT_EQ(count, 35);
}

TEST(SuperFastHash, AbsentOrEmptyInputIsZero) {
    EXPECT_EQ(SuperFastHash(nullptr, 5), 0u);
    EXPECT_EQ(SuperFastHash("abc", 0), 0u);
    EXPECT_EQ(SuperFastHash("abc", -1), 0u);
}
