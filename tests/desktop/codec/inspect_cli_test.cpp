// suvento-inspect's crypt and rle commands on raw bytes.
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

struct Result {
    // The exit code is -1 when the process could not be started.
    int code;
    QByteArray out, err;
};

Result inspect(const QStringList &args, const QByteArray &input)
{
    QProcess p;
    // Runs the built tool from SUVENTO_BINARY_DIR with the given arguments.
    p.start(QStringLiteral(SUVENTO_BINARY_DIR "/tools/inspect/suvento-inspect"), args);
    if (!p.waitForStarted())
        return {-1, {}, {}};
    p.write(input);
    // Closing the write channel gives the tool end of input on stdin.
    p.closeWriteChannel();
    // Waits up to 30 seconds, then reports the exit code, stdout and stderr.
    p.waitForFinished(30000);
    return {p.exitCode(), p.readAllStandardOutput(), p.readAllStandardError()};
}

QByteArray hex(const char *h) { return QByteArray::fromHex(h); }

} // namespace

TEST(InspectCli, CryptIsOneStreamWhateverTheChunking)
{
    const QByteArray plain("Hello, world!");
    const QByteArray expected = hex("cc1bda892104fc041ae0e6a5b2");
    // The same ciphertext is expected with --chunks 1, 3 and 100, so the cipher state must carry
    // across chunk boundaries.
    EXPECT_EQ(inspect({"crypt", "--key-hex", "736563726574"}, plain).out, expected);
    for (const char *n : {"1", "3", "100"})
        EXPECT_EQ(inspect({"crypt", "--key-hex", "736563726574", "--chunks", n}, plain).out, expected) << n;
    // Decrypting in chunks of 4 recovers the plain text.
    EXPECT_EQ(inspect({"crypt", "--key-hex", "736563726574", "--decrypt", "--chunks", "4"}, expected).out, plain);
    // An empty key passes the input through unchanged.
    EXPECT_EQ(inspect({"crypt", "--key-hex", ""}, plain).out, plain);
    // An odd-length hex key exits with code 2, and so does a missing key.
    EXPECT_EQ(inspect({"crypt", "--key-hex", "abc"}, plain).code, 2);
    EXPECT_EQ(inspect({"crypt"}, plain).code, 2);
}

TEST(InspectCli, RleEncodesAndAppliesBothPackings)
{
    // This is the first single-stream worked example, so the normal output below is the same byte
    // string.
    const QByteArray src = hex("01000000010000000100000002000000030000000400000004000000050505050708");
    const QByteArray normal = hex("F60301000000FD020200000003000000F60204000000FD01050505050002 0708");
    EXPECT_EQ(inspect({"rle", "normal"}, src).out, normal);
    EXPECT_EQ(inspect({"rle", "line0"}, src).out,
              hex("0008001600 03FD0202FD010002 0100000002000000030000000400000005050505 0708"));
    EXPECT_EQ(inspect({"rle", "decode", "--size", "34"}, normal).out, src);
    const QByteArray line = inspect({"rle", "line0"}, src).out;
    EXPECT_EQ(inspect({"rle", "decode-line", "--size", "34"}, line).out, src);

    QTemporaryDir dir;
    const QString ref = dir.filePath(QStringLiteral("ref"));
    // The reference file must exist before delta, decode --base or line3 can read it.
    QFile f(ref);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(hex("090000000900000009000000090000007856341201000100"));
    f.close();
    const QByteArray now = hex("090000000700000007000000090000007856341202000200");
    const QByteArray delta = inspect({"rle", "delta", ref}, now).out;
    // Matches the single-stream delta worked example: skip 1, run of two 7s, skip 2, one-dword
    // literal.
    EXPECT_EQ(delta, hex("01 F60207000000 02 FD0102000200"));
    EXPECT_EQ(inspect({"rle", "decode", "--base", ref}, delta).out, now);
    const QByteArray l3 = inspect({"rle", "line3", ref}, now).out;
    EXPECT_EQ(inspect({"rle", "decode-line", "--base", ref}, l3).out, now);
    // An unchanged delta is empty; a line still carries its header.
    EXPECT_EQ(inspect({"rle", "delta", ref}, hex("090000000900000009000000090000007856341201000100")).out, QByteArray());

    // White starts and offsets.
    EXPECT_EQ(inspect({"rle", "decode", "--size", "8", "--at", "4"}, hex("F40111")).out, hex("FFFFFFFF11111111"));
    // An empty stream leaves the whole start fill, which with --bytes 4 is FFFFFF00 per dword.
    EXPECT_EQ(inspect({"rle", "decode", "--size", "8", "--bytes", "4"}, hex("")).out, hex("FFFFFF00FFFFFF00"));

    // A run of 2 dwords in a 4-byte buffer gives exit code 1, nothing on stdout and the assertion
    // text on stderr.
    const Result bad = inspect({"rle", "decode", "--size", "4"}, hex("F40211"));
    EXPECT_EQ(bad.code, 1);
    EXPECT_TRUE(bad.out.isEmpty());
    EXPECT_TRUE(bad.err.contains("Assertion failure"));
}

TEST(InspectCli, ScreenGrabDecodesWhatTheEncoderProduced)
{
    QTemporaryDir dir;
    const QString script = dir.filePath(QStringLiteral("desk.txt"));
    QFile f(script);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The fake screen script describes a 96 by 64 red desktop with a blue square.
    f.write("screen 96 64 32\nfill 0 0 96 64 FF0000\nfill 10 10 20 20 0000FF\n");
    f.close();
    for (const char *colors : {"32", "16", "8", "4"}) {
        const QString png = dir.filePath(QStringLiteral("out%1.png").arg(QLatin1String(colors)));
        const Result r = inspect({"screen", "grab", "--fake", script, "--colors", colors, "--out", png}, {});
        EXPECT_EQ(r.code, 0) << colors << r.err.toStdString();
        EXPECT_TRUE(r.out.contains("96 x 64")) << r.out.toStdString();
        QFile out(png);
        ASSERT_TRUE(out.open(QIODevice::ReadOnly)) << colors;
        const QByteArray head = out.read(24);
        // Checks the PNG signature, and byte 19, which is the low byte of the IHDR width and
        // equals 96 because the width is under 256.
        EXPECT_EQ(head.left(8), QByteArray("\x89PNG\r\n\x1a\n", 8));
        EXPECT_EQ(uint8_t(head[19]), 96); // IHDR width, big-endian
    }
    const Result damage = inspect({"screen", "grab", "--fake", script, "--damage"}, {});
    EXPECT_EQ(damage.code, 0);
    EXPECT_TRUE(damage.out.contains("damage path")) << damage.out.toStdString();
    // A missing script exits with 1, and an unsupported colour depth exits with 2.
    EXPECT_EQ(inspect({"screen", "grab", "--fake", dir.filePath(QStringLiteral("missing"))}, {}).code, 1);
    EXPECT_EQ(inspect({"screen", "grab", "--colors", "24"}, {}).code, 2);
}
