#pragma once
// A desktop in memory: a 32-bit framebuffer that a script or a test draws
// on, the damage that drawing causes, and a pointer. It stands in for the
// system's desktop in tests and in runs without a display
// (SUVENTO_DESKTOP=fake:SCRIPT).
//
// Script: one command a line, "#" starts a comment. Commands up to a line
// "frame" form one step; beginFrame plays the next step, so the n-th grab
// sees the first n steps. Coordinates are virtual-screen coordinates,
// colours RRGGBB in hex.
//
//   screen W H BITS [X Y]     new framebuffer, white; one monitor covering it
//   monitor X Y W H           adds a monitor (the first added is the primary)
//   fill X Y W H RRGGBB       draws a rectangle
//   noise X Y W H SEED        draws pseudo-random pixels
//   copy X Y W H DX DY        moves pixels by (DX, DY), as scrolling does
//   image X Y FILE            draws a binary PPM (P6, 8 bits) file
//   damage X Y W H            reports a change without drawing (any values)
//   damage-lost               the next damage read says changes were lost
//   damage-off                the desktop cannot report changes
//   pointer X Y | pointer hide | pointer show
//   cursor NAME               a named shape ("left_ptr", "xterm", ...)
//   cursor-image W H HX HY SEED   a custom shape of generated pixels
//   fail-grabs N              the next N grabs fail
//   disconnect                the desktop goes away
//   frame                     ends the step
//
// Drawing records its rectangle (clipped to the screen) as damage.

#include "platform/DesktopBackend.h"

#include <QByteArray>
#include <QStringList>

#include <functional>
#include <set>
#include <vector>

namespace platform {

class FakeDesktop final : public DesktopBackend,
                          public ScreenSource,
                          public DamageSource,
                          public PointerSource,
                          public InputSink
{
public:
    static constexpr int MaxSide = 8192;          // of the framebuffer
    static constexpr int MaxScriptPointerSide = 1024;

    FakeDesktop(int width = 640, int height = 480, int bits = 32);

    // Parses the whole script; on error nothing of it is kept and *error
    // names the line. Steps already queued stay ahead of it.
    bool loadScript(const QByteArray &text, QString *error);
    bool loadScriptFile(const QString &path, QString *error);
    int pendingSteps() const { return int(FSteps.size() - FNextStep); }

    // Direct control, as the script commands.
    void setScreen(const QRect &virtualScreen, int bits);
    void addMonitor(const QRect &monitor);
    void fill(const QRect &rect, uint32_t rgb);
    void noise(const QRect &rect, uint32_t seed);
    void copy(const QRect &rect, int dx, int dy);
    void setPixel(int x, int y, uint32_t rgb);
    void addDamage(const QRect &rect) { FDamage.push_back(rect); }
    void loseDamage() { FDamageLost = true; }
    void setDamageAvailable(bool on);
    void setPointer(bool visible, const QPoint &position);
    void setPointerShape(const PointerShape &shape);
    void failGrabs(int count) { FFailGrabs = count; }
    void disconnect(const QString &why);

    // What a viewer should see: 0xRRGGBB at a virtual-screen point.
    uint32_t pixel(int x, int y) const;
    int grabCount() const { return FGrabCount; }
    bool lastGrabWithOverlays() const { return FLastOverlays; }

    // DesktopBackend
    QString name() const override { return FName; }
    bool beginFrame() override;
    ScreenSource &screen() override { return *this; }
    DamageSource *damage() override { return FDamageAvailable ? this : nullptr; }
    PointerSource &pointer() override { return *this; }
    InputSink *input() override { return this; }
    QString error() const override { return FError; }

    // ScreenSource
    ScreenGeometry geometry() const override;
    PixelFormat nativeFormat() const override { return FBits == 16 ? PixelFormat::Rgb565 : PixelFormat::Bgrx32; }
    bool grab(const QRect &rect, PixelFormat format, const ColorTable *table, uint8_t *dst, ptrdiff_t stride,
              bool withOverlays) override;

    // DamageSource
    bool start() override;
    void stop() override;
    bool isActive() const override { return FDamageActive; }
    bool read(std::vector<QRect> &out) override;

    // PointerSource
    bool state(PointerState &out) override;
    bool shape(PointerShape &out) override;

    // InputSink: every call is recorded as a line of inputLog():
    //   "move X Y", "down B" / "up B" (0 left, 1 right, 2 middle),
    //   "wheel N", "key VK down" / "key VK up", "typed KEY down" / "typed KEY up".
    // Keys toggle their lock when pressed (Caps Lock, Num Lock) and count as
    // held between down and up. The layout types ASCII letters (the key is
    // the upper-case letter, Shift for capitals), digits and the space.
    void moveTo(int x, int y) override;
    void button(int button, bool down) override;
    void wheel(int amount) override;
    bool key(int vk, bool down) override;
    bool lockOn(int vk) const override;
    bool keyHeld(int vk) const override;
    bool buttonsSwapped() const override { return FSwapped; }
    std::optional<TypedKey> keyFor(char32_t ch) override;
    void typedKey(const TypedKey &key, bool down) override;
    void flush() override {}

    const QStringList &inputLog() const { return FInput; }
    void clearInputLog() { FInput.clear(); }
    void setButtonsSwapped(bool on) { FSwapped = on; }
    void setLock(int vk, bool on);

    void setName(const QString &name) { FName = name; }

private:
    using Step = std::vector<std::function<void(FakeDesktop &)>>;
    void drew(const QRect &rect);
    uint8_t *at(int x, int y) { return FPixels.data() + (size_t(y - FScreen.y()) * size_t(FScreen.width()) + size_t(x - FScreen.x())) * 4; }

    QString FName = QStringLiteral("fake");
    QString FError;
    bool FGone = false;
    QRect FScreen;
    int FBits = 32;
    QList<QRect> FMonitors;
    std::vector<uint8_t> FPixels; // BGRX, top row first
    std::vector<QRect> FDamage;
    bool FDamageAvailable = true;
    bool FDamageActive = false;
    bool FDamageLost = false;
    int FFailGrabs = 0;
    int FGrabCount = 0;
    bool FLastOverlays = false;
    PointerState FPointer;
    PointerShape FShape;
    QStringList FInput;
    bool FSwapped = false;
    bool FCapsLock = false, FNumLock = false;
    std::set<int> FHeld;
    std::vector<Step> FSteps;
    size_t FNextStep = 0;
};

} // namespace platform
