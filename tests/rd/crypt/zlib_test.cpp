// zlib streams for bodies and payloads: data that cannot shrink goes in
// stored blocks, and every stream inflates back to the same bytes.
#include "rd/rdZlib.h"

#include <QRandomGenerator>

#include <gtest/gtest.h>
#include <zlib.h>

namespace {

// The seed is fixed, so every call yields the same sequence, and a shorter result is a prefix of a
// longer one.
QByteArray randomBytes(qsizetype n)
{
    QByteArray b(n, Qt::Uninitialized);
    QRandomGenerator g(7);
    for (char &c : b)
        c = char(g.bounded(256));
    return b;
}

QByteArray inflated(const QByteArray &packed, qsizetype size)
{
    // The caller passes one byte more than expected, so output of another length shows up as a
    // mismatch or as "<damaged>".
    QByteArray out(size, Qt::Uninitialized);
    uLongf len = uLongf(size);
    if (uncompress(reinterpret_cast<Bytef *>(out.data()), &len, reinterpret_cast<const Bytef *>(packed.constData()),
                   uLong(packed.size()))
        != Z_OK)
        return "<damaged>";
    // Cut to the length uncompress actually wrote.
    out.truncate(qsizetype(len));
    return out;
}

TEST(Zlib, IncompressibleDataGoesStoredAndEverythingInflatesBack)
{
    const QByteArray text = QByteArray("Arquivo de texto com linhas repetidas.\r\n").repeated(2000);
    QByteArray mixed = randomBytes(50000) + text;
    struct Case
    {
        const char *what;
        QByteArray data;
        bool incompressible;
    } cases[] = {
        {"random file data", randomBytes(102400), true},
        {"text", text, false},
        {"half text", mixed, false},
        {"short random data", randomBytes(500), false},
        {"empty", QByteArray(), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(rdzlib::looksIncompressible(c.data), c.incompressible);
        const QByteArray packed = rdzlib::compressAdaptive(c.data, Z_DEFAULT_COMPRESSION);
        ASSERT_FALSE(packed.isEmpty());
        EXPECT_EQ(inflated(packed, c.data.size() + 1), c.data);
        if (c.incompressible)
            EXPECT_LT(packed.size(), c.data.size() + 64);  // stored: the bytes plus block headers
        else if (c.data.size() > 1000)
            EXPECT_LT(packed.size(), c.data.size() * 3 / 4);
    }
}

}  // namespace
