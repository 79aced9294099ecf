// rle: the screen codec on raw bytes.
#include "Command.h"

#include "desktop/rdCompress.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Reads until fread returns nothing. A read error stops the loop like end of file, and the caller
// checks ferror.
Bytes readAll(FILE *f)
{
    Bytes out;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.insert(out.end(), buf, buf + n);
    return out;
}

// An open failure prints the system error text. A later read error returns false without a
// message.
bool readFile(const std::string &path, Bytes &out)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        std::fprintf(stderr, "suvento-inspect rle: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    out = readAll(f);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

// Returns 0 only when all len bytes are written and stdout flushes. An empty buffer only flushes.
int writeOut(const uint8_t *data, size_t len)
{
    if (len && std::fwrite(data, 1, len, stdout) != len)
        return 1;
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int usageError(const std::string &msg)
{
    std::fprintf(stderr, "suvento-inspect rle: %s (see --help)\n", msg.c_str());
    return 2;
}

// Accepts only a complete decimal number within long long range. Empty text, trailing characters,
// or overflow (errno set by strtoll) fail.
bool parseInt(const std::string &s, long long &v)
{
    char *end = nullptr;
    errno = 0;
    v = std::strtoll(s.c_str(), &end, 10);
    return !s.empty() && end && !*end && errno == 0;
}

// Encodes stdin as one two-stream line. Codes and data are built separately, then RdLinePack puts
// the type byte and both lengths in front. line3 encodes against REF_FILE, which must be as long
// as stdin.
int encodeLine(bool delta, const std::vector<std::string> &args)
{
    Bytes ref;
    if (delta && (args.size() != 2 || !readFile(args[1], ref)))
        return args.size() != 2 ? usageError("line3 needs REF_FILE") : 1;
    if (!delta && args.size() != 1)
        return usageError("line0 takes no arguments");
    const Bytes src = readAll(stdin);
    // The length limit is checked before anything is encoded into the fixed-size buffers below.
    if (src.size() > RdLineMaxLength) {
        std::fprintf(stderr, "suvento-inspect rle: a line holds at most %zu bytes\n", RdLineMaxLength);
        return 1;
    }
    if (delta && ref.size() != src.size()) {
        std::fprintf(stderr, "suvento-inspect rle: REF_FILE has %zu bytes, stdin %zu\n", ref.size(), src.size());
        return 1;
    }
    // out has room for the header plus both the codes and the data streams.
    Bytes data(RdLineBufferSize), codes(RdLineBufferSize), out(RdLineHeaderSize + 2 * RdLineBufferSize);
    size_t dl = 0, cl = 0;
    if (delta)
        RdLineEncodeDelta(ref.data(), src.data(), data.data(), codes.data(), src.size(), dl, cl);
    else
        RdLineEncodeNormal(src.data(), data.data(), codes.data(), src.size(), dl, cl);
    const size_t n = RdLinePack(out.data(), delta ? RdLineDeltaType : RdLineNormalType, codes.data(), cl, data.data(), dl);
    return writeOut(out.data(), n);
}

// Encodes stdin as one single-stream block, against REF_FILE for delta. The output buffer is sized
// by RdCompressBound for the input length, and only the n bytes reported by the encoder are
// written.
int encodeStream(bool delta, const std::vector<std::string> &args)
{
    Bytes ref;
    if (delta && (args.size() != 2 || !readFile(args[1], ref)))
        return args.size() != 2 ? usageError("delta needs REF_FILE") : 1;
    if (!delta && args.size() != 1)
        return usageError("normal takes no arguments");
    const Bytes src = readAll(stdin);
    if (delta && ref.size() != src.size()) {
        std::fprintf(stderr, "suvento-inspect rle: REF_FILE has %zu bytes, stdin %zu\n", ref.size(), src.size());
        return 1;
    }
    Bytes out(RdCompressBound(src.size()));
    const size_t n = delta ? RdCompressDelta(ref.data(), src.data(), out.data(), src.size())
                           : RdCompressNormal(src.data(), out.data(), src.size());
    return writeOut(out.data(), n);
}

// White of one pixel size, as the receiver's buffers start out.
void fillWhite(Bytes &buf, int bytesPerPixel)
{
    if (bytesPerPixel == 1) {
        std::fill(buf.begin(), buf.end(), uint8_t(215));
    } else if (bytesPerPixel == 4) {
        // 4-byte pixels: three 0xFF bytes, then 0 at every fourth byte.
        for (size_t i = 0; i < buf.size(); ++i)
            buf[i] = i % 4 == 3 ? 0 : 0xFF;
    } else {
        // Covers 0, 2 and the -1 left when --bytes is not given; every byte becomes 0xFF.
        std::fill(buf.begin(), buf.end(), uint8_t(0xFF));
    }
}

// Applies encoded data from stdin onto a buffer and writes the whole buffer. The buffer starts
// from the --base file, or from --size bytes of white. Options come as name-value pairs, so a
// trailing word with nothing after it is reported as needing a value.
int decode(bool line, const std::vector<std::string> &args)
{
    long long size = -1, at = 0, bpp = -1;
    std::string base;
    // Starts at 1 to skip the subcommand word in args[0].
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (i + 1 >= args.size())
            return usageError("'" + a + "' needs a value or is unknown");
        const std::string &v = args[++i];
        if (a == "--size") {
            if (!parseInt(v, size) || size < 0)
                return usageError("--size needs a number >= 0");
        } else if (a == "--at") {
            // --at is not range-checked here, and any value, including a negative one, goes
            // straight to the decoder.
            if (!parseInt(v, at))
                return usageError("--at needs a number");
        } else if (a == "--bytes") {
            if (!parseInt(v, bpp) || (bpp != 0 && bpp != 1 && bpp != 2 && bpp != 4))
                return usageError("--bytes is 0, 1, 2 or 4");
        } else if (a == "--base") {
            base = v;
        } else {
            return usageError("unexpected argument '" + a + "'");
        }
    }
    Bytes buf;
    if (!base.empty()) {
        if (!readFile(base, buf))
            return 1;
        // --size is optional with --base, but when given it must equal the file length; a
        // 1200-byte base with --size 1000 fails.
        if (size >= 0 && size_t(size) != buf.size()) {
            std::fprintf(stderr, "suvento-inspect rle: --base has %zu bytes, --size is %lld\n", buf.size(), size);
            return 1;
        }
    } else {
        if (size < 0)
            return usageError("--size is required without --base");
        buf.assign(size_t(size), 0);
        fillWhite(buf, int(bpp));
    }
    const Bytes in = readAll(stdin);
    const bool ok = line ? RdLineApplyTry(in.data(), in.size(), buf.data(), buf.size(), at)
                         : RdDecompressTry(in.data(), in.size(), buf.data(), buf.size(), at);
    // On failure the buffer is not written, so stdout stays empty.
    if (!ok) {
        std::fprintf(stderr, "suvento-inspect rle: Assertion failure\n");
        return 1;
    }
    return writeOut(buf.data(), buf.size());
}

// Dispatches on the first word. Each handler receives all of args, including that word, which is
// why they test for sizes 1 or 2 and parse options from index 1.
int run(const std::vector<std::string> &args)
{
    if (args.empty())
        return usageError("missing subcommand");
    const std::string &sub = args[0];
    if (sub == "normal")
        return encodeStream(false, args);
    if (sub == "delta")
        return encodeStream(true, args);
    if (sub == "line0")
        return encodeLine(false, args);
    if (sub == "line3")
        return encodeLine(true, args);
    if (sub == "decode")
        return decode(false, args);
    if (sub == "decode-line")
        return decode(true, args);
    return usageError("unknown subcommand '" + sub + "'");
}

const InspectRegistrar reg{InspectCommand{
    "rle",
    "encode or apply screen codec data (raw bytes on stdin and stdout)",
    "usage: suvento-inspect rle normal            < NEW > ENCODED\n"
    "       suvento-inspect rle delta REF_FILE    < NEW > ENCODED\n"
    "       suvento-inspect rle line0             < NEW > LINE\n"
    "       suvento-inspect rle line3 REF_FILE    < NEW > LINE\n"
    "       suvento-inspect rle decode      --size N [--base FILE] [--at K] [--bytes B] < ENCODED > BUFFER\n"
    "       suvento-inspect rle decode-line --size N [--base FILE] [--at K] [--bytes B] < LINE > BUFFER\n"
    "\n"
    "normal, delta    single-stream block of stdin (delta: against REF_FILE,\n"
    "                 which must have the same length; no change gives no output)\n"
    "line0, line3     two-stream line of stdin (at most 65535 bytes), written as\n"
    "                 the type byte, codes length, data length, codes and data\n"
    "decode           applies a single-stream block from stdin to a buffer\n"
    "decode-line      applies one two-stream line (type 0 or 3) from stdin\n"
    "\n"
    "  --size N    buffer size in bytes (default: the size of --base)\n"
    "  --base FILE start from this buffer instead of white\n"
    "  --at K      byte offset where the data applies (default 0)\n"
    "  --bytes B   pixel size of the white start (0, 1, 2 or 4; 1 is palette\n"
    "              index 215, 4 is $00FFFFFF per pixel); default: every byte $FF\n"
    "\n"
    "The decoders stop with \"Assertion failure\" and exit status 1, writing\n"
    "nothing, when a token would read or write outside its input or buffer.\n",
    run}};

} // namespace
