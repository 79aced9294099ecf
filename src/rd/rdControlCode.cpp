/*
 * Builds and checks the digit control codes. make advances the caller's counter, draws 5 to 9
 * random digits and puts the check digits and the counter in front of them. parse recomputes the
 * check with the same checkValue. tailLength finds a code at the end of a body.
 */
#include "rd/rdControlCode.h"

#include <QRandomGenerator>

namespace RdControlCode {

namespace {

uint32_t systemBounded(uint32_t bound)
{
    return QRandomGenerator::system()->bounded(bound);
}

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

} // namespace

int checkValue(const char *digits, size_t count)
{
    unsigned sum = 0;
    for (size_t i = 0; i < count; ++i)
        sum += unsigned(digits[i] - '0');
    // Worked example: random digits 12345 give count 5 and sum 15, so (35 + 15 + 13) % 100 = 63,
    // sent as "63".
    return int((7 * count + sum + 13) % 100);
}

QByteArray make(uint32_t &counter)
{
    return make(counter, systemBounded);
}

QByteArray make(uint32_t &counter, const RandomBounded &random)
{
    // 99 wraps to 1 and a reset counter of 0 becomes 1, so a made code never carries counter 00.
    counter = counter >= 99 ? 1 : counter + 1;
    const uint32_t n = 5 + random(5);
    char buf[MaxLength];
    for (uint32_t i = 0; i < n; ++i)
        buf[4 + i] = char('0' + random(10));
    const int chk = checkValue(buf + 4, n);
    buf[0] = char('0' + chk / 10);
    buf[1] = char('0' + chk % 10);
    buf[2] = char('0' + counter / 10);
    buf[3] = char('0' + counter % 10);
    return QByteArray(buf, qsizetype(4 + n));
}

Parsed parse(const char *code, size_t len)
{
    Parsed r;
    if (len < size_t(MinLength) || len > size_t(MaxLength))
        return r;
    for (size_t i = 0; i < len; ++i)
        if (!isDigit(code[i]))
            return r;
    r.check = (code[0] - '0') * 10 + (code[1] - '0');
    r.counter = (code[2] - '0') * 10 + (code[3] - '0');
    r.valid = r.check == checkValue(code + 4, len - 4);
    return r;
}

size_t tailLength(const char *body, size_t len)
{
    size_t n = 0;
    // Counting may reach MaxLength + 1, one past the limit, so a run of 14 or more digits is seen
    // as too long and gives 0, without scanning the rest of the body.
    while (n < len && n <= size_t(MaxLength) && isDigit(body[len - 1 - n]))
        ++n;
    return n >= size_t(MinLength) && n <= size_t(MaxLength) ? n : 0;
}

} // namespace RdControlCode
