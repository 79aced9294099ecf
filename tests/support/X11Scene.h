#pragma once
// A private X server and a scene drawn on it, for tests and benchmarks of
// the screen capture: windows that draw, move and scroll like a desktop.
#include <QRect>
#include <QString>

#include <cstdint>
#include <sys/types.h>
#include <vector>

typedef struct _XDisplay Display;

namespace x11test {

// An Xvfb of its own (-displayfd), ended with the object or by stop().
class XvfbServer
{
public:
    // depth: 16 or 24. extraArgs are passed on (e.g. "-listen", "tcp").
    explicit XvfbServer(int width = 1920, int height = 1080, int depth = 24, std::vector<std::string> extraArgs = {});
    ~XvfbServer();
    bool running() const { return FPid > 0 && !FDisplay.isEmpty(); }
    QString display() const { return FDisplay; } // ":N"
    int number() const { return FNumber; }
    void stop();

private:
    pid_t FPid = -1;
    int FNumber = -1;
    QString FDisplay;
};

// Draws on a display through a connection of its own.
class X11Scene
{
public:
    explicit X11Scene(const QString &display);
    ~X11Scene();
    bool ok() const { return FDpy != nullptr; }

    // A mapped window without decorations, filled with colour (0xRRGGBB).
    unsigned long window(const QRect &r, uint32_t colour);
    // Coloured bars and blocks of pseudo-random sizes, as text and icons.
    void drawPattern(unsigned long win, const QRect &r, uint32_t seed);
    void fill(unsigned long win, const QRect &r, uint32_t colour);
    void move(unsigned long win, int x, int y);
    // Moves the window's contents up by dy and draws a new line of "text"
    // at the bottom, as a terminal does.
    void scroll(unsigned long win, int width, int height, int dy, uint32_t seed);
    void destroy(unsigned long win);
    // Root window pointer: a cursor-font shape, named as themes name it.
    void setCursor(unsigned shape, const char *name);
    void warpPointer(int x, int y);
    // Resizes the screen through RandR; false when the server refuses.
    bool resizeScreen(int width, int height);
    // Waits until the server has done everything asked so far.
    void sync();
    // The screen as the server holds it: 0xRRGGBB, top row first.
    std::vector<uint32_t> readScreen(int &width, int &height);

private:
    Display *FDpy = nullptr;
};

} // namespace x11test
