/*
 * Tests the control codes that RdControlCode makes, checks and finds. With scripted random values,
 * the cases pin down the layout: two check digits, a two-digit counter and five to nine random
 * digits, with the counter wrapping from 99 to 1. With system random values, the test checks the
 * lengths and counter sequence across 500 codes. Further cases list malformed codes that check
 * must reject and the trailing-code lengths that tailLength reports.
 */
#include "rd/rdControlCode.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>

namespace {

// Hands out scripted values; fails the test when asked beyond them.
struct Script {
    std::deque<uint32_t> values;
    RdControlCode::RandomBounded fn()
    {
        // The lambda captures this, so the Script must outlive every call to the function it
        // returns.
        return [this](uint32_t bound) {
            EXPECT_FALSE(values.empty());
            // When the script runs out, the test is marked failed and 0 is returned, so make can
            // still finish.
            const uint32_t v = values.empty() ? 0 : values.front();
            if (!values.empty())
                values.pop_front();
            // Each scripted value must be below the bound make asks for; the first bound gives the
            // digit count as 5 plus the value.
            EXPECT_LT(v, bound);
            return v;
        };
    }
};

} // namespace

TEST(ControlCode, LayoutCheckDigitsAndCounter)
{
    struct Case {
        uint32_t counterBefore;
        std::deque<uint32_t> random; // count - 5, then the digits
        const char *code;
    };
    // check = (7 n + s + 13) mod 100
    const Case cases[] = {
        {0, {0, 1, 2, 3, 4, 5}, "63011234" "5"},           // n 5, s 15: 35 + 15 + 13 = 63
        {8, {4, 9, 9, 9, 9, 9, 9, 9, 9, 9}, "57" "09" "999999999"}, // n 9, s 81: 63 + 81 + 13 = 157
        {98, {0, 0, 0, 0, 0, 0}, "48" "99" "00000"},       // n 5, s 0: 48
        {99, {2, 0, 0, 0, 0, 0, 0, 0}, "62" "01" "0000000"}, // 99 wraps to 1; n 7: 62
        {55, {0, 9, 9, 9, 9, 9}, "93" "56" "99999"},       // 35 + 45 + 13 = 93
        {3, {1, 0, 0, 0, 0, 0, 0}, "55" "04" "000000"},    // n 6: 42 + 13 = 55
    };
    for (const Case &c : cases) {
        Script s{c.random};
        uint32_t counter = c.counterBefore;
        const QByteArray code = RdControlCode::make(counter, s.fn());
        EXPECT_EQ(code, QByteArray(c.code));
        // Every scripted value must have been used, which proves make drew exactly one count and n
        // digits.
        EXPECT_TRUE(s.values.empty());
        const auto p = RdControlCode::parse(code);
        EXPECT_TRUE(p.valid) << c.code;
        // make advances counter in place, so the parsed counter must match the updated value.
        EXPECT_EQ(p.counter, int(counter));
    }
}

TEST(ControlCode, SystemRandomCodesAreWellFormed)
{
    uint32_t counter = 0;
    std::set<int> lengths;
    std::set<char> digits;
    for (int i = 1; i <= 500; ++i) {
        const QByteArray code = RdControlCode::make(counter);
        ASSERT_TRUE(RdControlCode::check(code)) << code.constData();
        // Starting from 0, the counter runs 1, 2 up to 99 and then wraps back to 1.
        ASSERT_EQ(RdControlCode::parse(code).counter, (i - 1) % 99 + 1);
        lengths.insert(int(code.size()));
        for (char ch : code.mid(4))
            digits.insert(ch);
    }
    // Lengths 9 to 13 mean that every digit count from 5 to 9 was drawn at least once.
    EXPECT_EQ(lengths, (std::set<int>{9, 10, 11, 12, 13}));
    // Every one of the ten digits must appear somewhere after the four-character header.
    EXPECT_EQ(digits.size(), 10u);
}

TEST(ControlCode, GatewayRejectsMalformedCodes)
{
    const char *bad[] = {
        "",
        "6301123",          // 7 characters
        "63011234",         // 8 characters
        "64011234" "5",     // wrong check digits
        "6301123a5",        // not a digit
        " 63011234",
        "57" "09" "9999999990", // 14 characters
    };
    for (const char *b : bad)
        EXPECT_FALSE(RdControlCode::check(QByteArray(b))) << b;
    EXPECT_TRUE(RdControlCode::check("6301123" "45"));
}

TEST(ControlCode, TailLengthFindsTheCodeAtTheEndOfABody)
{
    EXPECT_EQ(RdControlCode::tailLength(QByteArray("x\r630112345")), 9u);
    // The explicit length 16 keeps the embedded zero byte: "zz", the zero and then 13 digits.
    EXPECT_EQ(RdControlCode::tailLength(QByteArray("zz\0" "5709999999999", 16)), 13u);
    // A digit run of the wrong length at the end counts as no code and gives 0.
    EXPECT_EQ(RdControlCode::tailLength(QByteArray("\r63011234")), 0u);        // 8 digits
    EXPECT_EQ(RdControlCode::tailLength(QByteArray("\r57099999999990")), 0u);  // 14 digits
    EXPECT_EQ(RdControlCode::tailLength(QByteArray("630112345")), 9u);
}
