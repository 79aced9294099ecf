#pragma once
// Byte-building helpers shared by the codec tests.
#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace codectest {

using Bytes = std::vector<uint8_t>;

// "0A 0b ff" -> {0x0A, 0x0B, 0xFF}; anything but hex digits is ignored.
inline Bytes hex(const std::string &h)
{
    Bytes b;
    std::string digits;
    for (char c : h)
        if (isxdigit(uint8_t(c)))
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        b.push_back(uint8_t(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return b;
}

// Little-endian dwords, then the tail bytes.
inline Bytes dwords(std::initializer_list<uint32_t> v, Bytes tail = {})
{
    Bytes b;
    for (uint32_t x : v)
        for (int k = 0; k < 4; ++k)
            b.push_back(uint8_t(x >> (8 * k)));
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

} // namespace codectest
