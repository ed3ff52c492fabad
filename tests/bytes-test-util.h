// Little-endian 32-bit fields as test bytes, in the program's own encoding.
// Header-only, so that the benchmarks and fuzz targets can use it too.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "kavrin-endian.h"

inline std::string LE32(int32_t value) {
    std::string s(4, '\0');
    le32_store(reinterpret_cast<unsigned char*>(s.data()), uint32_t(value));
    return s;
}

inline int32_t ReadLE32(const std::string& bytes, size_t offset) {
    if (bytes.size() < 4 || offset > bytes.size() - 4) throw std::out_of_range("ReadLE32");
    return le32_load_signed(reinterpret_cast<const unsigned char*>(bytes.data()) + offset);
}
