/*
 * Tests the TRdCrypt stream cipher. Fixed vectors cover key-sum folding and the zero-code
 * corrections. Random round trips show that encrypting in pieces gives the same bytes as one call,
 * because the state carries over between calls until Init or a new key. Other cases check how one
 * flipped byte spoils the rest of a message, how strings are narrowed to bytes, and what happens
 * with an empty or killed key.
 */
#include "rd/rdCrypt.h"

#include <gtest/gtest.h>

#include <random>

namespace {

QByteArray hex(const char *h) { return QByteArray::fromHex(h); }

QByteArray bytesOf(std::initializer_list<int> v)
{
    QByteArray b;
    for (int c : v)
        b.append(char(c));
    return b;
}

// data is taken by value and a fresh cipher is used for each call, so every call starts from the
// freshly keyed state.
QByteArray encrypted(const QByteArray &key, QByteArray data)
{
    TRdCrypt c;
    c.setKeyEx(key);
    c.CryptEx(data);
    return data;
}

QByteArray randomBytes(std::mt19937 &rng, size_t n)
{
    QByteArray b(qsizetype(n), Qt::Uninitialized);
    // Each byte is the low eight bits of one generator output, so a fixed seed always gives the
    // same data.
    for (auto &ch : b)
        ch = char(rng());
    return b;
}

} // namespace

// Vectors worked out by hand from the state rules: the first keystream
// byte is visible as the encryption of a 0 byte.
struct KnownCase {
    const char *what;
    QByteArray key;
    QByteArray plain;
    QByteArray cipher;
};

class CryptKnown : public testing::TestWithParam<KnownCase> {};

TEST_P(CryptKnown, EncryptsAndDecrypts)
{
    const KnownCase &k = GetParam();
    // Compared as hex so that a mismatch prints readable bytes.
    EXPECT_EQ(encrypted(k.key, k.plain).toHex(), k.cipher.toHex());
    TRdCrypt d;
    d.setKeyEx(k.key);
    QByteArray back = k.cipher;
    d.DeCryptEx(back);
    EXPECT_EQ(back, k.plain);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, CryptKnown,
    testing::Values(
        KnownCase{"short key", "secret", "Hello, world!", hex("cce356191cd1d33a8599636fe3")},
        // byte sum 76500 > 65535: folded to 10965 = $2AD5, first code $FF
        KnownCase{"folded sum", QByteArray(300, char(0xFF)), QByteArray(16, 0), QByteArray(16, char(0xFF))},
        // sum 257 = $0101 gives code 0, and 257 + (257 + 257) = $0303 again: 0 stays
        KnownCase{"code zero twice", QByteArray(257, 1), QByteArray(8, 0), hex("00070605040b0a09")},
        // sum $0101 with length 2: corrected once to $0204, code 6
        KnownCase{"code zero once", bytesOf({0xFF, 0x02}), QByteArray(4, 0), hex("06020c02")},
        KnownCase{"long key, key position wraps", []{ QByteArray k; for (int i = 0; i < 512; ++i) k.append(char(i)); return k; }(),
                  "The quick brown fox jumps over the lazy dog",
                  hex("abc7eeb3cf9cf74e6540d92e253ea4cbdce96146dea1eb9d1a3c08bd62c5fa6fd62004b1931bbc3ab7d765")}),
    [](const auto &info) {
        // gtest parameter names may contain only letters, digits and underscores, so every other
        // character becomes '_'.
        std::string n = info.param.what;
        for (auto &c : n)
            if (!isalnum(uint8_t(c)))
                c = '_';
        return n;
    });

TEST(Crypt, EmptyKeyLeavesDataUnchanged)
{
    TRdCrypt c;
    QByteArray data("\x00\x01plain\xff", 8);
    QByteArray copy = data;
    c.CryptEx(copy);
    EXPECT_EQ(copy, data);
    c.DeCryptEx(copy);
    EXPECT_EQ(copy, data);
    QString s = QStringLiteral("texto \u20AC");
    c.Crypt(s);
    EXPECT_EQ(s, QStringLiteral("texto \u20AC"));
    // Setting an empty key keeps the cipher inactive, so data passes through unchanged.
    c.setKeyEx(QByteArray());
    EXPECT_FALSE(c.isActive());
    c.CryptEx(copy);
    EXPECT_EQ(copy, data);
}

TEST(Crypt, RandomRoundTripsAndChunkingCarryState)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        // Keys of 1 to 64 bytes and messages of 0 to 1999 bytes, so empty messages are covered
        // too.
        const QByteArray key = randomBytes(rng, 1 + rng() % 64);
        const QByteArray plain = randomBytes(rng, rng() % 2000);
        const QByteArray whole = encrypted(key, plain);

        // Same bytes when fed in random pieces.
        TRdCrypt enc;
        enc.setKeyEx(key);
        QByteArray pieces;
        for (qsizetype at = 0; at < plain.size();) {
            // Pieces of 1 to 37 bytes, the last one cut to what is left.
            const qsizetype n = std::min<qsizetype>(plain.size() - at, 1 + rng() % 37);
            QByteArray part = plain.mid(at, n);
            enc.CryptEx(part);
            pieces += part;
            at += n;
        }
        ASSERT_EQ(pieces, whole);

        TRdCrypt dec;
        dec.setKeyEx(key);
        QByteArray back = whole;
        dec.DeCryptEx(back);
        ASSERT_EQ(back, plain);
    }
}

TEST(Crypt, StreamContinuesAcrossMessagesUntilRekeyedOrInit)
{
    TRdCrypt c;
    c.setKey(QStringLiteral("chave"));
    QByteArray a("abc"), d("def");
    c.CryptEx(a);
    c.CryptEx(d);
    // Two calls in a row equal one call on the joined text, so the keystream is not restarted
    // between messages.
    EXPECT_EQ(a + d, encrypted("chave", "abcdef"));

    // Init after an operation returns to the freshly keyed state, and so
    // does setting the key again.
    QByteArray again("abc");
    c.Init();
    c.CryptEx(again);
    EXPECT_EQ(again, a);
    QByteArray third("abc");
    c.setKey(QStringLiteral("chave"));
    c.CryptEx(third);
    EXPECT_EQ(third, a);
}

TEST(Crypt, FlippedByteSpoilsTheRestOfTheMessage)
{
    std::mt19937 rng(11);
    const QByteArray plain = randomBytes(rng, 4000);
    QByteArray e = encrypted("k3y", plain);
    e[1000] = char(e[1000] ^ 0x10);
    TRdCrypt d;
    d.setKeyEx("k3y");
    d.DeCryptEx(e);
    // Bytes before the flip are untouched, so the damage runs only forward.
    EXPECT_EQ(e.left(1000), plain.left(1000));
    int wrong = 0;
    for (int i = 1000; i < 4000; ++i)
        wrong += e[i] != plain[i];
    // Each later byte decrypts right only by chance (about 1 in 256).
    EXPECT_GT(wrong, 2900);
}

TEST(Crypt, StringsAreNarrowedByWindows1252)
{
    // U+20AC is byte $80, U+0178 is $9F, anything else above 255 is '?'.
    QString s = QStringLiteral("a\u20AC\u0178\u4E2D\u00E9");
    TRdCrypt c;
    c.setKey(QStringLiteral("\u20ACkey"));
    // The key is narrowed the same way as the data, with U+20AC becoming byte $80.
    EXPECT_EQ(c.KeyEx(), QByteArray("\x80key"));
    EXPECT_EQ(c.Key(), QString::fromLatin1("\x80key"));
    c.Crypt(s);
    const QByteArray expected = encrypted("\x80key", QByteArray("a\x80\x9f?\xe9"));
    ASSERT_EQ(s.size(), expected.size());
    // Crypt stores each output byte as one character with that code, so the lengths and values
    // match the byte encryption.
    for (qsizetype i = 0; i < s.size(); ++i)
        EXPECT_EQ(s[i].unicode(), uint8_t(expected[i])) << i;
}

TEST(Crypt, KillTurnsTheCipherOff)
{
    TRdCrypt c;
    c.setKeyEx("k");
    c.Kill();
    QByteArray data("dados");
    c.CryptEx(data);
    EXPECT_EQ(data, QByteArray("dados"));
}
