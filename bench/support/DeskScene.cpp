/*
 * Drives an X11 desktop scene and reads it back over VNC for benchmarks. DeskWorkloads builds a
 * fixed set of windows, and each step either moves one window, scrolls the terminal or draws
 * nothing, then syncs. X11vnc runs x11vnc as a child process on a given display and port and stops
 * it when destroyed. RfbReader connects to that port as an RFB client and agrees on a pixel format
 * and the ZRLE, CopyRect and Raw encodings. Each frame() call then requests one update and returns
 * its size in bytes; with decoding on, it also draws the update into FFb, using one zlib stream
 * for the whole connection. connect must come before frame, and close resets both the socket and
 * the stream.
 */
#include "DeskScene.h"

#include <zlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace deskbench {

const char *workloadName(int w)
{
    static const char *const names[] = {"idle", "drag", "scroll"};
    // Any value outside 0..2 gives "?" instead of indexing past the table.
    return w >= 0 && w < 3 ? names[w] : "?";
}

DeskWorkloads::DeskWorkloads(x11test::X11Scene &scene) : FScene(scene)
{
    // The first window covers the whole W by H area. Only the terminal and the dragged window are
    // kept in members, because they are the only ones step touches.
    FScene.window(QRect(0, 0, W, H), 0x336699);
    const unsigned long editor = FScene.window(QRect(60, 40, 1000, 700), 0xF4F4F4);
    FScene.drawPattern(editor, QRect(0, 0, 1000, 700), 2);
    FTerminal = FScene.window(QRect(1100, 300, 780, 700), 0x101010);
    FScene.drawPattern(FTerminal, QRect(0, 0, 740, 700), 3);
    FDragged = FScene.window(QRect(100, 200, 500, 350), 0xE0E8F0);
    FScene.drawPattern(FDragged, QRect(0, 0, 500, 350), 4);
    FScene.sync();
}

void DeskWorkloads::step(Workload w)
{
    // FStep counts every call, idle ones included, so where a drag or scroll starts depends on how
    // many steps came before.
    ++FStep;
    if (w == Drag) {
        // t cycles 0..279, so x runs 100..1495 in steps of 5 while y climbs 200..407 four times
        // per sweep; e.g. FStep 75 gives t 75, x 475 and y 200 + 5 * 3 = 215.
        const int t = FStep % 280;
        FScene.move(FDragged, 100 + 5 * t, 200 + (t % 70) * 3);
    } else if (w == Scroll) {
        FScene.scroll(FTerminal, 780, 700, 16, uint32_t(FStep));
    }
    // Every workload ends with a sync, idle included, so the three differ only in what is drawn
    // before it.
    FScene.sync();
}

// ---- x11vnc -----------------------------------------------------------------

X11vnc::X11vnc(const QString &display, int port) : FPort(port)
{
    // Both strings are converted before fork, so the child only redirects its output and calls
    // exec.
    const std::string disp = display.toStdString(), p = std::to_string(port);
    // A failed fork leaves FPid at -1, which the destructor skips. A failed exec ends the child
    // with _exit(127), so the child never runs the parent's exit handlers or returns into its
    // code.
    FPid = ::fork();
    if (FPid == 0) {
        ::freopen("/dev/null", "w", stderr);
        ::freopen("/dev/null", "w", stdout);
        ::execlp("x11vnc", "x11vnc", "-display", disp.c_str(), "-rfbport", p.c_str(), "-localhost", "-nopw", "-shared",
                 "-forever", "-xdamage", "-wait", "1", "-defer", "1", "-nonap", "-noxrecord", "-nocursor", "-quiet",
                 static_cast<char *>(nullptr));
        ::_exit(127);
    }
}

X11vnc::~X11vnc()
{
    // Covers a fork that failed, and a child that was never started.
    if (FPid <= 0)
        return;
    ::kill(FPid, SIGTERM);
    // It may hang in its clean-up; after 5 s it is killed.
    for (int i = 0; i < 50; ++i) {
        // With WNOHANG, waitpid returns 0 while the child still runs, so the loop ends early only
        // once the child has been reaped; otherwise it waits 50 × 100 ms.
        if (::waitpid(FPid, nullptr, WNOHANG) == FPid)
            return;
        ::usleep(100000);
    }
    ::kill(FPid, SIGKILL);
    ::waitpid(FPid, nullptr, 0);
}

// ---- RFB reader -------------------------------------------------------------

namespace {

// RFB sends its integers big-endian; these read them regardless of host byte order.
uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

// Loops over partial writes and stops silently on error or a closed socket; the caller notices
// only when its next read fails.
void sendAll(int fd, const void *p, size_t n)
{
    const auto *c = static_cast<const uint8_t *>(p);
    while (n) {
        const ssize_t r = ::write(fd, c, n);
        if (r <= 0)
            return;
        c += r, n -= size_t(r);
    }
}

} // namespace

// Fills exactly n bytes. Each chunk first waits up to FTimeoutMs in poll. A timeout, error or end
// of stream returns false, possibly after part of the buffer was already written.
bool RfbReader::read(void *p, size_t n)
{
    auto *c = static_cast<uint8_t *>(p);
    while (n) {
        pollfd pf{FSock, POLLIN, 0};
        if (::poll(&pf, 1, FTimeoutMs) <= 0)
            return false;
        const ssize_t r = ::read(FSock, c, n);
        if (r <= 0)
            return false;
        c += r, n -= size_t(r);
    }
    return true;
}

// Discards in 64 KiB stack chunks, so a large text or rectangle body needs no heap buffer; n of 0
// returns true at once.
bool RfbReader::skip(size_t n)
{
    uint8_t buf[65536];
    while (n) {
        const size_t k = std::min(n, sizeof buf);
        if (!read(buf, k))
            return false;
        n -= k;
    }
    return true;
}

// Can be called repeatedly. FZ is held untyped, so it is cast back to z_stream for inflateEnd
// before it is deleted.
void RfbReader::close()
{
    if (FSock >= 0)
        ::close(FSock);
    FSock = -1;
    if (FZ) {
        inflateEnd(static_cast<z_stream *>(FZ));
        delete static_cast<z_stream *>(FZ);
        FZ = nullptr;
    }
}

bool RfbReader::connect(int port, bool decode)
{
    // Closing first drops any earlier socket and zlib state, so a reconnect starts a fresh stream,
    // as a new RFB connection requires.
    close();
    FDecode = decode;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Up to 100 tries 100 ms apart give a server that was just started about 10 s to begin
    // listening.
    for (int i = 0; i < 100; ++i) {
        FSock = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(FSock, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
            break;
        ::close(FSock);
        FSock = -1;
        ::usleep(100000);
    }
    if (FSock < 0)
        return false;
    const int one = 1;
    ::setsockopt(FSock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    uint8_t buf[64];
    // The server's 12-byte ProtocolVersion must be some 3.x version; the client then answers with
    // 3.8 in either case.
    if (!read(buf, 12) || std::memcmp(buf, "RFB 003.", 8) != 0)
        return false;
    sendAll(FSock, "RFB 003.008\n", 12);
    uint8_t n = 0;
    // A security type count of 0 means the server refused the connection, so it fails here.
    // Otherwise the list is read and type 1 (None) is chosen without checking that it was offered.
    if (!read(&n, 1) || n == 0 || !read(buf, n))
        return false;
    const uint8_t none = 1;
    sendAll(FSock, &none, 1);
    // SecurityResult must be 0, meaning success.
    if (!read(buf, 4) || be32(buf) != 0)
        return false;
    const uint8_t shared = 1;
    // The shared flag keeps other viewers connected to the same server.
    sendAll(FSock, &shared, 1);
    // ServerInit is width, height, 16 bytes of pixel format and a 4-byte name length. The size
    // must equal W by H, because all decoding indexes FFb with W.
    if (!read(buf, 24) || be16(buf) != W || be16(buf + 2) != H)
        return false;
    if (!skip(be32(buf + 20)))
        return false;
    // 32 bits per pixel, depth 24, little-endian true colour; ZRLE, CopyRect, Raw.
    const uint8_t fmt[20] = {0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
    sendAll(FSock, fmt, sizeof fmt);
    const uint8_t enc[16] = {2, 0, 0, 3, 0, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0, 0};
    sendAll(FSock, enc, sizeof enc);
    // Only with decoding is a zeroed framebuffer and an inflate stream set up; otherwise FZ stays
    // null and frame never touches FFb.
    if (FDecode) {
        FFb.assign(size_t(W) * H, 0);
        auto *z = new z_stream{};
        inflateInit(z);
        FZ = z;
    }
    return true;
}

// Writes w pixels into each of h rows of FFb, which holds W pixels per row; callers have already
// checked that the rectangle fits.
void RfbReader::fill(int x, int y, int w, int h, uint32_t c)
{
    for (int j = 0; j < h; ++j)
        std::fill_n(&FFb[size_t(y + j) * W + size_t(x)], w, c);
}

// ZRLE: 64 × 64 tiles of raw, solid, packed-palette, RLE or palette-RLE
// pixels of 3 bytes (the colour bytes of the 32-bit format).
bool RfbReader::zrle(int rx, int ry, int rw, int rh, const std::vector<uint8_t> &d)
{
    size_t i = 0;
    // A ZRLE CPIXEL is the three low bytes of the 32-bit little-endian pixel; bytes 10 20 30 (hex)
    // give 0x302010.
    auto cpixel = [&](uint32_t &c) {
        if (i + 3 > d.size())
            return false;
        c = uint32_t(d[i]) | uint32_t(d[i + 1]) << 8 | uint32_t(d[i + 2]) << 16;
        i += 3;
        return true;
    };
    // A run length is 1 plus the sum of its bytes, continuing while a byte is 255; bytes 255, 3
    // give 1 + 255 + 3 = 259.
    auto runLength = [&](size_t &len) {
        len = 1;
        for (;;) {
            if (i >= d.size())
                return false;
            const uint8_t b = d[i++];
            len += b;
            if (b != 255)
                return true;
        }
    };
    // 128 entries hold the largest palette, 127 colours.
    uint32_t pal[128];
    for (int ty = 0; ty < rh; ty += 64)
        for (int tx = 0; tx < rw; tx += 64) {
            // Edge tiles are cut short: a 150-pixel-wide rectangle gives tile widths 64, 64 and
            // 22.
            const int tw = std::min(64, rw - tx), th = std::min(64, rh - ty);
            const int x0 = rx + tx, y0 = ry + ty;
            if (i >= d.size())
                return false;
            const int sub = d[i++];
            // n indexes the tile in row order with tw pixels per row.
            auto put = [&](size_t n, uint32_t c) { FFb[size_t(y0 + int(n) / tw) * W + size_t(x0 + int(n) % tw)] = c; };
            const size_t count = size_t(tw) * size_t(th);
            if (sub == 0) {
                for (size_t n = 0; n < count; ++n) {
                    uint32_t c;
                    if (!cpixel(c))
                        return false;
                    put(n, c);
                }
            } else if (sub == 1) {
                uint32_t c;
                if (!cpixel(c))
                    return false;
                fill(x0, y0, tw, th, c);
            } else if (sub <= 16) {
                for (int k = 0; k < sub; ++k)
                    if (!cpixel(pal[k]))
                        return false;
                // 2 colours use 1 bit per index, 3–4 use 2 and 5–16 use 4. Rows are padded to
                // whole bytes: tw 22 with 4 bits gives (88 + 7) / 8 = 11 bytes.
                const int bits = sub == 2 ? 1 : sub <= 4 ? 2 : 4;
                const size_t rowBytes = (size_t(tw) * size_t(bits) + 7) / 8;
                // The whole packed block is bounds-checked once, so the loop below reads without
                // further checks.
                if (i + rowBytes * size_t(th) > d.size())
                    return false;
                for (int y = 0; y < th; ++y, i += rowBytes)
                    for (int x = 0; x < tw; ++x) {
                        const int bit = x * bits;
                        // Indices are packed from the most significant bit down: at x 3 with 2
                        // bits, bit is 6, so the byte is shifted right by 8 - 2 - 6 = 0 and masked
                        // with 3.
                        const int idx = (d[i + size_t(bit / 8)] >> (8 - bits - bit % 8)) & ((1 << bits) - 1);
                        FFb[size_t(y0 + y) * W + size_t(x0 + x)] = pal[idx];
                    }
            } else if (sub == 128 || sub >= 130) {
                const int palSize = sub == 128 ? 0 : sub - 128;
                for (int k = 0; k < palSize; ++k)
                    if (!cpixel(pal[k]))
                        return false;
                for (size_t n = 0; n < count;) {
                    uint32_t c;
                    size_t len = 1;
                    if (sub == 128) {
                        if (!cpixel(c) || !runLength(len))
                            return false;
                    } else {
                        if (i >= d.size())
                            return false;
                        const uint8_t idx = d[i++];
                        // With the top bit set, a run length follows the index; without it the
                        // index covers one pixel. The modulo keeps a bad index inside the palette.
                        c = pal[(idx & 127) % palSize];
                        if ((idx & 128) && !runLength(len))
                            return false;
                    }
                    // A run may not pass the end of the tile, so put never writes outside it.
                    if (len > count - n)
                        return false;
                    for (size_t e = n + len; n < e; ++n)
                        put(n, c);
                }
            } else {
                return false;
            }
        }
    return true;
}

// Consumes exactly n bytes either way; only when decoding are they kept in FIn for the caller.
bool RfbReader::payload(size_t n)
{
    if (!FDecode)
        return skip(n);
    FIn.resize(n);
    return read(FIn.data(), n);
}

// Returns the update's size in bytes: a 4-byte header, 12 per rectangle header, plus each body.
// One CopyRect rectangle gives 4 + 12 + 4 = 20. It returns 0 on timeout, on a read failure or on
// any unexpected message; timeoutMs applies to every read that follows.
size_t RfbReader::frame(bool incremental, int timeoutMs)
{
    FTimeoutMs = timeoutMs;
    // A FramebufferUpdateRequest (type 3) for the whole area from 0,0, incremental or full as
    // asked.
    const uint8_t req[10] = {3, uint8_t(incremental), 0, 0, 0, 0, W >> 8, W & 0xFF, H >> 8, H & 0xFF};
    sendAll(FSock, req, sizeof req);
    for (;;) {
        uint8_t type = 0;
        if (!read(&type, 1))
            return 0;
        // Bell has no body, so the next byte starts a new message.
        if (type == 2)
            continue; // bell
        // ServerCutText has 3 padding bytes and a 4-byte length, at offset 3; the text is skipped.
        if (type == 3) {
            uint8_t h[7];
            if (!read(h, 7) || !skip(be32(h + 3)))
                return 0;
            continue;
        }
        if (type != 0)
            return 0;
        uint8_t h[3];
        if (!read(h, 3))
            return 0;
        // The 4 covers the type byte already read, the padding byte and the 2-byte rectangle
        // count.
        size_t total = 4;
        for (int r = be16(h + 1); r > 0; --r) {
            uint8_t rh[12];
            if (!read(rh, 12))
                return 0;
            total += 12;
            const int x = be16(rh), y = be16(rh + 2), w = be16(rh + 4), hgt = be16(rh + 6);
            const int32_t e = int32_t(be32(rh + 8));
            // A rectangle that does not fit in W by H ends the frame with 0 before anything is
            // written to FFb.
            if (x + w > W || y + hgt > H)
                return 0;
            if (e == 0) {
                // Raw pixels come in the agreed 4-byte format; the first three bytes are kept as
                // the colour and the fourth is dropped.
                const size_t n = size_t(w) * size_t(hgt) * 4;
                total += n;
                if (!payload(n))
                    return 0;
                if (!FDecode)
                    continue;
                for (int j = 0; j < hgt; ++j)
                    for (int k = 0; k < w; ++k) {
                        const uint8_t *p = &FIn[(size_t(j) * size_t(w) + size_t(k)) * 4];
                        FFb[size_t(y + j) * W + size_t(x + k)] = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
                    }
            } else if (e == 1) {
                uint8_t s[4];
                if (!read(s, 4))
                    return 0;
                total += 4;
                if (!FDecode)
                    continue;
                const int sx = be16(s), sy = be16(s + 2);
                if (sx + w > W || sy + hgt > H)
                    return 0;
                // Rows in the order that keeps an overlapping source intact.
                const bool down = sy < y;
                for (int j = 0; j < hgt; ++j) {
                    const int row = down ? hgt - 1 - j : j;
                    std::memmove(&FFb[size_t(y + row) * W + size_t(x)], &FFb[size_t(sy + row) * W + size_t(sx)],
                                 size_t(w) * 4);
                }
            } else if (e == 16) {
                uint8_t l[4];
                if (!read(l, 4))
                    return 0;
                // ZRLE data is length-prefixed zlib. The single z_stream is continued across
                // rectangles and frames rather than reset, as the connection's compressed stream
                // requires.
                const size_t n = be32(l);
                total += 4 + n;
                if (!payload(n))
                    return 0;
                if (!FDecode)
                    continue;
                auto *z = static_cast<z_stream *>(FZ);
                z->next_in = FIn.data();
                z->avail_in = uInt(n);
                FOut.clear();
                uint8_t chunk[65536];
                // Until the input is used up and the output no longer fills the chunk.
                do {
                    z->next_out = chunk;
                    z->avail_out = sizeof chunk;
                    // Z_SYNC_FLUSH returns all output available so far. Z_BUF_ERROR only means no
                    // progress was possible, once the input is used up, so it ends the loop
                    // instead of failing.
                    const int rc = inflate(z, Z_SYNC_FLUSH);
                    if (rc != Z_OK && rc != Z_BUF_ERROR)
                        return 0;
                    FOut.insert(FOut.end(), chunk, chunk + (sizeof chunk - z->avail_out));
                    if (rc == Z_BUF_ERROR)
                        break;
                } while (z->avail_in > 0 || z->avail_out == 0);
                // The tiles are decoded from the inflated bytes of this rectangle only.
                if (!zrle(x, y, w, hgt, FOut))
                    return 0;
            } else {
                return 0; // not asked for
            }
        }
        return total;
    }
}

} // namespace deskbench
