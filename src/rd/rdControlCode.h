#pragma once
// Control codes that end every encrypted remote-call message: two check
// digits, the control counter as two digits, then 5 to 9 random digits.
// The check digits are (7 × n + s + 13) mod 100 for n random digits with
// digit sum s; the gateway verifies them, the client only compares the code
// that ends a response with the one it sent.
#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace RdControlCode {

constexpr int MinLength = 9;
constexpr int MaxLength = 13;

// Source of uniformly distributed integers in [0, bound). The default is the
// operating system's secure generator.
using RandomBounded = std::function<uint32_t(uint32_t bound)>;

// Advances the counter (1..99, wrapping from 99 to 1; 0 after a reset, so
// the next code carries 1) and returns a fresh code with it.
QByteArray make(uint32_t &counter);
QByteArray make(uint32_t &counter, const RandomBounded &random);

// Check digits for the random digits of a code.
int checkValue(const char *randomDigits, size_t count);

struct Parsed {
    bool valid = false;  // 9-13 ASCII digits with matching check digits
    int check = -1;      // the two check digits as sent
    int counter = -1;    // the control counter (00-99 as sent)
};

// The gateway's check of one code (the whole text must be the code).
Parsed parse(const char *code, size_t len);
inline Parsed parse(const QByteArray &code) { return parse(code.constData(), size_t(code.size())); }
inline bool check(const QByteArray &code) { return parse(code).valid; }

// Length of the code that ends a decrypted body: the trailing run of ASCII
// digits (a carriage return or, after a compressed body, a 0 byte precedes
// it). 0 when the run is shorter than 9 or longer than 13 digits.
size_t tailLength(const char *body, size_t len);
inline size_t tailLength(const QByteArray &body) { return tailLength(body.constData(), size_t(body.size())); }

} // namespace RdControlCode
