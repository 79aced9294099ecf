// Remote input of TRdScreenCapture: the viewer's mouse and keys replayed
// through the desktop's input sink, with the modifier bookkeeping that
// keeps typed text and special keys from leaving keys held.
#include "desktop/rdScrCapture.h"

#include "platform/Session.h"
#include "rd/rdInfo.h"

#include <algorithm>

namespace vk = platform::vk;

namespace {

// Keys that Windows sends as extended keys (page up to delete).
bool isExtended(int k)
{
    // A single range check: every code from vk::PageUp through vk::Delete counts as extended and
    // gets the Num Lock handling in KeyDown and KeyUp.
    return k >= vk::PageUp && k <= vk::Delete;
}

// Saturates to the int range instead of wrapping; e.g. X = INT32_MAX with a capture left of 100
// gives INT32_MAX, not a negative number.
int clampInt(qint64 v)
{
    return int(std::clamp<qint64>(v, INT32_MIN, INT32_MAX));
}

} // namespace

// Turns viewer coordinates, relative to the captured area, into screen coordinates by adding its
// top-left corner; e.g. X 10 with FCaptureLeft 1920 gives 1930. The move calls that follow read
// FLastMouseX/FLastMouseY.
void TRdScreenCapture::noteMouse(const QString &user, int X, int Y)
{
    setLastMouseInput(user, clampInt(qint64(X) + FCaptureLeft), clampInt(qint64(Y) + FCaptureTop));
}

// Shared by MouseDown and MouseUp. A missing sink or a button outside 0..2 is dropped before
// anything is noted. The pointer is moved first so the press lands where the viewer clicked.
// FHeldButtons records the physical button after the swap, which is what ReleaseAllKeys later lets
// go of.
void TRdScreenCapture::mouseButton(const QString &user, int X, int button, int Y, bool down)
{
    platform::InputSink *in = FBackend.input();
    if (!in || button < 0 || button > 2)
        return;
    noteMouse(user, X, Y);
    // With swapped buttons the viewer's left (0) becomes physical 1 and right becomes 0; middle
    // (2) is never swapped.
    if (button != 2 && in->buttonsSwapped())
        button = 1 - button;
    in->moveTo(FLastMouseX, FLastMouseY);
    in->button(button, down);
    if (down)
        FHeldButtons |= 1u << button;
    else
        FHeldButtons &= ~(1u << button);
    in->flush();
}

// Applies the same swap as mouseButton so the viewer's button maps to the bit that was set; with
// no sink it answers false whatever bits are set.
bool TRdScreenCapture::ButtonHeld(int button)
{
    platform::InputSink *in = FBackend.input();
    if (!in || button < 0 || button > 2)
        return false;
    if (button != 2 && in->buttonsSwapped())
        button = 1 - button;
    return FHeldButtons & (1u << button);
}

void TRdScreenCapture::MouseDown(const QString &user, int X, int button, int Y)
{
    mouseButton(user, X, button, Y, true);
}

void TRdScreenCapture::MouseUp(const QString &user, int X, int button, int Y)
{
    mouseButton(user, X, button, Y, false);
}

void TRdScreenCapture::MouseMove(const QString &user, int X, int Y)
{
    platform::InputSink *in = FBackend.input();
    if (!in)
        return;
    noteMouse(user, X, Y);
    in->moveTo(FLastMouseX, FLastMouseY);
    in->flush();
}

void TRdScreenCapture::MouseWheel(int wheel)
{
    if (platform::InputSink *in = FBackend.input()) {
        in->wheel(wheel);
        in->flush();
    }
}

// Raw key event with no bookkeeping, and nothing without a sink; the modifier flags and FHeldKeys
// are kept by the callers.
void TRdScreenCapture::vkey(int k, bool down)
{
    if (platform::InputSink *in = FBackend.input())
        in->key(k, down);
}

void TRdScreenCapture::KeyDown(int key)
{
    platform::InputSink *in = FBackend.input();
    if (!in)
        return;
    // Shift, Ctrl and Alt are tracked by their own flags. A second down for one already held is
    // dropped, so repeats send nothing and a single KeyUp releases it.
    bool *held = key == vk::Shift ? &FShiftDown : key == vk::Control ? &FCtrlDown : key == vk::Alt ? &FAltDown : nullptr;
    if (held) {
        if (*held)
            return;
        *held = true;
    }
    // With Num Lock on, the lock is tapped off before the press and two more NumLock events follow
    // it; e.g. Delete sends NumLock down/up, Delete down, NumLock up/down.
    if (isExtended(key)) {
        // Num Lock would turn these into keypad digits.
        const bool num = in->lockOn(vk::NumLock);
        if (num) {
            vkey(vk::NumLock, true);
            vkey(vk::NumLock, false);
        }
        vkey(key, true);
        if (num) {
            vkey(vk::NumLock, false);
            vkey(vk::NumLock, true);
        }
    } else {
        vkey(key, true);
    }
    // Only non-modifier keys go into FHeldKeys so that ReleaseAllKeys can let them go; modifiers
    // are released through their flags.
    if (!held)
        FHeldKeys.insert(key);
    in->flush();
}

void TRdScreenCapture::KeyUp(int key)
{
    platform::InputSink *in = FBackend.input();
    if (!in)
        return;
    // An up for a modifier not marked held is dropped, so the sink never gets an unmatched release
    // from a repeated KeyUp.
    bool *held = key == vk::Shift ? &FShiftDown : key == vk::Control ? &FCtrlDown : key == vk::Alt ? &FAltDown : nullptr;
    if (held) {
        if (!*held)
            return;
        *held = false;
    }
    // Num Lock is tapped off, the key released, then Num Lock tapped on again.
    if (isExtended(key) && in->lockOn(vk::NumLock)) {
        vkey(vk::NumLock, true);
        vkey(vk::NumLock, false);
        vkey(key, false);
        vkey(vk::NumLock, true);
        vkey(vk::NumLock, false);
    } else {
        vkey(key, false);
    }
    // Erasing a key that was never added (a modifier, or one never pressed) does nothing.
    FHeldKeys.erase(key);
    in->flush();
}

// Brings Shift, Ctrl and Alt to what a combination needs, sending only those that differ from what
// the viewer holds. caps taps Caps Lock, which capsFlag only asks for when the lock is on. It must
// be paired with restoreModifiers using the same arguments.
void TRdScreenCapture::setUpModifiers(bool s, bool c, bool a, bool caps)
{
    if (caps) {
        vkey(vk::CapsLock, true);
        vkey(vk::CapsLock, false);
    }
    if (s != FShiftDown)
        vkey(vk::Shift, s);
    if (c != FCtrlDown)
        vkey(vk::Control, c);
    if (a != FAltDown)
        vkey(vk::Alt, a);
}

// Undoes setUpModifiers in reverse order: Alt, Ctrl and Shift go back to the held flags, then Caps
// Lock is tapped again. e.g. s true while Shift is not held: Shift down before the key, Shift up
// after.
void TRdScreenCapture::restoreModifiers(bool s, bool c, bool a, bool caps)
{
    if (a != FAltDown)
        vkey(vk::Alt, FAltDown);
    if (c != FCtrlDown)
        vkey(vk::Control, FCtrlDown);
    if (s != FShiftDown)
        vkey(vk::Shift, FShiftDown);
    if (caps) {
        vkey(vk::CapsLock, true);
        vkey(vk::CapsLock, false);
    }
}

// True only when Caps Lock is on and its key is not physically down; false with no sink.
bool TRdScreenCapture::capsFlag() const
{
    platform::InputSink *in = FBackend.input();
    return in && in->lockOn(vk::CapsLock) && !in->keyHeld(vk::CapsLock);
}

// Uses the sink unchecked, so callers check it first (KeyPressW does). A character the layout has
// no key for falls back to tapping the viewer's key code, but modifier and lock keys are never
// sent this way.
void TRdScreenCapture::typeChar(char32_t ch, int key)
{
    platform::InputSink *in = FBackend.input();
    const std::optional<platform::TypedKey> tk = in->keyFor(ch);
    if (!tk) {
        if (key != vk::Shift && key != vk::Control && key != vk::Alt && key != vk::CapsLock && key != vk::NumLock) {
            vkey(key, true);
            vkey(key, false);
        }
        return;
    }
    const bool caps = capsFlag();
    // Bits of shift: 1 Shift, 2 Ctrl, 4 Alt; e.g. 5 needs Shift and Alt.
    const bool s = tk->shift & 1, c = tk->shift & 2, a = tk->shift & 4;
    setUpModifiers(s, c, a, caps);
    in->typedKey(*tk, true);
    in->typedKey(*tk, false);
    restoreModifiers(s, c, a, caps);
}

// Bytes 0x80..0x9F go through rdcode::cp1252High when its entry is non-zero; every other byte
// becomes the code point of the same value, e.g. 0x41 becomes U+0041.
void TRdScreenCapture::KeyPress(const QByteArray &text, int key)
{
    QString wide;
    wide.reserve(text.size());
    for (char b : text) {
        const auto u = uint8_t(b);
        const char16_t c = u >= 0x80 && u < 0xA0 && rdcode::cp1252High[u - 0x80] ? rdcode::cp1252High[u - 0x80] : char16_t(u);
        wide.append(QChar(c));
    }
    KeyPressW(wide, key);
}

void TRdScreenCapture::KeyPressW(const QString &text, int key)
{
    platform::InputSink *in = FBackend.input();
    if (!in)
        return;
    // Characters are typed in order. toUcs4 joins surrogate pairs, so a character outside the
    // basic plane is typed as one character.
    for (char32_t ch : text.toUcs4())
        typeChar(ch, key);
    in->flush();
}

// Shared by LWinKey and RWinKey. The viewer's held Shift/Ctrl/Alt are let go for the chord and
// pressed again after, so they do not join it; Caps Lock is left alone.
void TRdScreenCapture::winKey(int win, int key)
{
    platform::InputSink *in = FBackend.input();
    if (!in)
        return;
    setUpModifiers(false, false, false, false);
    vkey(win, true);
    vkey(key, true);
    vkey(key, false);
    vkey(win, false);
    restoreModifiers(false, false, false, false);
    in->flush();
}

void TRdScreenCapture::LWinKey(int key)
{
    winKey(vk::LWin, key);
}

void TRdScreenCapture::RWinKey(int key)
{
    winKey(vk::RWin, key);
}

// Taps one key with exactly the given modifiers, then puts the viewer's back; Caps Lock is toggled
// off around it when on.
void TRdScreenCapture::modifiedKey(bool s, bool c, bool a, int key)
{
    const bool caps = capsFlag();
    setUpModifiers(s, c, a, caps);
    vkey(key, true);
    vkey(key, false);
    restoreModifiers(s, c, a, caps);
}

// Names are matched after upper-casing, so "cad" works too. The sink is flushed even for an
// unknown name, which returns an empty string.
QString TRdScreenCapture::SpecialKey(const QString &name)
{
    platform::InputSink *in = FBackend.input();
    if (!in)
        return QString();
    const QString n = name.toUpper();
    QString done;
    if (n == QLatin1String("CAD")) {
        done = ctrlAltDel();
    } else if (n == QLatin1String("COPY")) {
        modifiedKey(false, true, false, vk::C);
        done = QStringLiteral("Ctrl+C");
    } else if (n == QLatin1String("AT")) {
        modifiedKey(false, false, true, vk::Tab);
        done = QStringLiteral("Alt+Tab");
    } else if (n == QLatin1String("SAT")) {
        modifiedKey(true, false, true, vk::Tab);
        done = QStringLiteral("Shift+Alt+Tab");
    } else if (n == QLatin1String("CAT")) {
        modifiedKey(false, true, true, vk::Tab);
        done = QStringLiteral("Ctrl+Alt+Tab");
    } else if (n == QLatin1String("SCAT")) {
        modifiedKey(true, true, true, vk::Tab);
        done = QStringLiteral("Shift+Ctrl+Alt+Tab");
    } else if (n == QLatin1String("WIN") || n == QLatin1String("RWIN")) {
        // Taps the Windows key alone, with the viewer's modifiers released and Caps Lock handled
        // like modifiedKey.
        const int win = n == QLatin1String("WIN") ? vk::LWin : vk::RWin;
        const bool caps = capsFlag();
        setUpModifiers(false, false, false, caps);
        vkey(win, true);
        vkey(win, false);
        restoreModifiers(false, false, false, caps);
        done = n == QLatin1String("WIN") ? QStringLiteral("left Super key") : QStringLiteral("right Super key");
    }
    in->flush();
    return done;
}

// With a host service running, it writes a request into the work folder (the default when none was
// set). Without one, running as SYSTEM sends nothing, and any other user gets Ctrl+Alt+Escape
// instead. The returned text says which happened.
QString TRdScreenCapture::ctrlAltDel()
{
    const QString folder = FWorkFolder.isEmpty() ? platform::defaultWorkFolder() : FWorkFolder;
    auto request = [&folder]() {
        qCInfo(lcDesktop) << "Sending CtrlAltDel request to Host Service ...";
        if (platform::writeCadRequest(folder))
            return QStringLiteral("Ctrl+Alt+Del request written to %1").arg(platform::cadRequestPath(folder));
        return QStringLiteral("Ctrl+Alt+Del request could not be written to %1").arg(platform::cadRequestPath(folder));
    };
    const QString user = platform::currentUserName();
    if (platform::runningAsSystem()) {
        // No secure attention sequence can be injected on this system.
        qCInfo(lcDesktop) << "Executing CtrlAltDel as SYSTEM user ...";
        qCInfo(lcDesktop) << "CtrlAltDel execution failed as SYSTEM user";
        if (platform::hostServicePid() != 0)
            return request();
        return QStringLiteral("Ctrl+Alt+Del not sent: running as %1 and no host service").arg(user);
    }
    if (platform::hostServicePid() != 0)
        return request();
    qCInfo(lcDesktop).noquote() << "Emulating CtrlAltDel as \"" + user + "\" user ...";
    // Ctrl and Alt go down unless the viewer holds them, Escape is tapped, then they go back.
    setUpModifiers(false, true, true, false);
    vkey(vk::Escape, true);
    vkey(vk::Escape, false);
    restoreModifiers(false, true, true, false);
    return QStringLiteral("Ctrl+Alt+Escape sent as %1").arg(user);
}

// Clears all bookkeeping even without a sink, so stale flags never outlive it; with a sink, each
// held modifier, key and physical button is released first.
void TRdScreenCapture::ReleaseAllKeys()
{
    platform::InputSink *in = FBackend.input();
    if (!in) {
        FShiftDown = FCtrlDown = FAltDown = false;
        FHeldKeys.clear();
        FHeldButtons = 0;
        return;
    }
    if (FShiftDown)
        vkey(vk::Shift, false);
    if (FAltDown)
        vkey(vk::Alt, false);
    if (FCtrlDown)
        vkey(vk::Control, false);
    FShiftDown = FCtrlDown = FAltDown = false;
    // A viewer that went away in the middle of a press leaves nothing held.
    for (int k : FHeldKeys)
        vkey(k, false);
    FHeldKeys.clear();
    // FHeldButtons holds physical numbers, so they are released without swapping again.
    for (int b = 0; b < 3; ++b)
        if (FHeldButtons & (1u << b))
            in->button(b, false);
    FHeldButtons = 0;
    in->flush();
}
