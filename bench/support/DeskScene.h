#pragma once
// Pieces shared by the desktop benchmarks: a 1920 × 1080 desktop drawn on
// a private Xvfb with the three workloads (idle, a window dragged across the
// screen, a terminal scrolling text), x11vnc serving a display, and a
// minimal RFB reader that can also rebuild the framebuffer (ZRLE, CopyRect,
// Raw) to find a pixel in it.
#include "X11Scene.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <vector>

namespace deskbench {

constexpr int W = 1920, H = 1080;

enum Workload { Idle, Drag, Scroll };
const char *workloadName(int w);

// The desktop of the capture benchmarks: a background, an editor, a
// terminal and a window that the drag workload moves.
class DeskWorkloads
{
public:
    explicit DeskWorkloads(x11test::X11Scene &scene);
    // One step of a workload; the server has finished drawing when it returns.
    void step(Workload w);

private:
    x11test::X11Scene &FScene;
    unsigned long FDragged = 0, FTerminal = 0;
    int FStep = 0;
};

// x11vnc serving display on a loopback port, ended with the object.
class X11vnc
{
public:
    X11vnc(const QString &display, int port);
    ~X11vnc();
    pid_t pid() const { return FPid; }
    int port() const { return FPort; }

private:
    pid_t FPid = -1;
    int FPort;
};

// A minimal RFB 3.8 client: no authentication, 32-bit true colour, asking
// for ZRLE, CopyRect and Raw.
class RfbReader
{
public:
    ~RfbReader() { close(); }
    // Connects (retrying for up to 10 s while the server starts) and
    // completes the handshake. With decode the framebuffer is rebuilt.
    bool connect(int port, bool decode);
    void close();
    bool connected() const { return FSock >= 0; }
    // Asks for an update and reads it; returns its bytes, 0 on an error or
    // when nothing came within timeoutMs.
    size_t frame(bool incremental, int timeoutMs = 10000);
    // A pixel of the rebuilt framebuffer, 0xRRGGBB.
    uint32_t pixel(int x, int y) const { return FFb[size_t(y) * W + size_t(x)] & 0xFFFFFF; }

private:
    bool read(void *p, size_t n);
    bool skip(size_t n);
    // The next n bytes: into FIn when decoding, else skipped.
    bool payload(size_t n);
    bool zrle(int x, int y, int w, int h, const std::vector<uint8_t> &data);
    void fill(int x, int y, int w, int h, uint32_t c);

    int FSock = -1;
    int FTimeoutMs = 10000;
    bool FDecode = false;
    void *FZ = nullptr; // the connection's zlib stream
    std::vector<uint32_t> FFb;
    std::vector<uint8_t> FIn, FOut;
};

} // namespace deskbench
