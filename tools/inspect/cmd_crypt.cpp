// crypt: runs the payload cipher over stdin.
#include "Command.h"

#include "rd/rdCrypt.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Reads until fread returns nothing. A read error ends the loop just as end of file does, and the
// bytes read so far are returned.
std::vector<uint8_t> readAll(FILE *f)
{
    std::vector<uint8_t> out;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.insert(out.end(), buf, buf + n);
    return out;
}

// Turns hex pairs of either case into bytes, so "0aFF" gives 0x0A, 0xFF. An odd length or any
// non-hex character fails. An empty string gives an empty key.
bool parseHex(const std::string &hex, QByteArray &out)
{
    if (hex.size() % 2)
        return false;
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = nib(hex[i]), lo = nib(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out.append(char(hi << 4 | lo));
    }
    return true;
}

int usageError(const char *msg)
{
    std::fprintf(stderr, "suvento-inspect crypt: %s (see --help)\n", msg);
    return 2;
}

int run(const std::vector<std::string> &args)
{
    bool haveKey = false, decrypt = false;
    QByteArray key;
    size_t chunk = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        // An option given without its value falls through to the last branch and is reported as an
        // unexpected argument.
        if (a == "--key-hex" && i + 1 < args.size()) {
            if (!parseHex(args[++i], key))
                return usageError("--key-hex needs an even number of hex digits");
            haveKey = true;
        } else if (a == "--decrypt") {
            decrypt = true;
        } else if (a == "--chunks" && i + 1 < args.size()) {
            char *end = nullptr;
            // Reads base 10 only. Empty text gives 0, and that, trailing characters or an explicit
            // zero are refused.
            const unsigned long long n = std::strtoull(args[++i].c_str(), &end, 10);
            if (!end || *end || n == 0)
                return usageError("--chunks needs a positive number");
            chunk = size_t(n);
        } else {
            return usageError(("unexpected argument '" + a + "'").c_str());
        }
    }
    if (!haveKey)
        return usageError("--key-hex is required");

    std::vector<uint8_t> data = readAll(stdin);
    TRdCrypt c;
    // One cipher instance for the whole input, so its state carries over from piece to piece.
    c.setKeyEx(key);
    // Without --chunks, the whole input is one piece. The step of 1 for empty input only keeps
    // step non-zero, since the loop body never runs then. For example, 10 bytes with --chunks 4
    // are fed as 4, 4 and 2.
    const size_t step = chunk ? chunk : (data.empty() ? 1 : data.size());
    for (size_t at = 0; at < data.size(); at += step) {
        const size_t n = std::min(step, data.size() - at);
        if (decrypt)
            c.DeCryptEx(data.data() + at, n);
        else
            c.CryptEx(data.data() + at, n);
    }
    // Empty input writes nothing. A short write or a failed flush gives status 1.
    if (!data.empty() && std::fwrite(data.data(), 1, data.size(), stdout) != data.size())
        return 1;
    return std::fflush(stdout) == 0 ? 0 : 1;
}

const InspectRegistrar reg{InspectCommand{
    "crypt",
    "encrypt or decrypt stdin with the payload cipher",
    "usage: suvento-inspect crypt --key-hex HEX [--decrypt] [--chunks N]\n"
    "\n"
    "Runs one payload cipher, keyed with the bytes given in hex, over the whole\n"
    "of stdin and writes the result to stdout. An empty key leaves the data\n"
    "unchanged.\n"
    "\n"
    "  --key-hex HEX  the key bytes (an even number of hex digits, may be empty)\n"
    "  --decrypt      decrypt instead of encrypt\n"
    "  --chunks N     feed the cipher in pieces of N bytes; the state carries\n"
    "                 over, so the output equals the one-piece output\n",
    run}};

} // namespace
