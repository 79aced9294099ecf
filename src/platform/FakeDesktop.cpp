/*
 * Implements the in-memory desktop: a BGRX framebuffer that drawing calls change while recording
 * each clipped rectangle as damage. A script parser turns each command into a closure and queues
 * it in per-frame steps. The screen, damage, pointer and input interfaces all read and write that
 * same state. loadScript only queues steps; beginFrame plays one step per call, so changes appear
 * frame by frame. After disconnect, geometry, grab, state and shape fail and damage reads report
 * loss.
 */
#include "platform/FakeDesktop.h"

#include <QFile>

#include <algorithm>
#include <cctype>
#include <memory>
#include <cstring>

namespace platform {

namespace {

// Small deterministic generator for noise and generated pointer images.
uint32_t nextRandom(uint32_t &s)
{
    // Xorshift step: a nonzero state never becomes zero, but zero stays zero, which is why callers
    // seed with seed | 1.
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
}

// Thrown by the parsing helpers and caught once in loadScript, which adds the line number.
struct ScriptError {
    QString what;
};

int toInt(const QByteArray &word)
{
    bool ok = false;
    const int v = word.toInt(&ok);
    if (!ok)
        throw ScriptError{QStringLiteral("'%1' is not a number").arg(QString::fromLatin1(word))};
    return v;
}

uint32_t toColour(const QByteArray &word)
{
    bool ok = false;
    // Exactly six hex digits are required, so "FF8000" gives 0xFF8000 and "F80" is rejected.
    const uint v = word.toUInt(&ok, 16);
    if (!ok || word.size() != 6)
        throw ScriptError{QStringLiteral("'%1' is not a colour RRGGBB").arg(QString::fromLatin1(word))};
    return v;
}

// Coordinates stay far from the integer limits, so rectangle arithmetic
// cannot overflow.
constexpr int MaxCoordinate = 1 << 20;

int toCoord(const QByteArray &word)
{
    const int v = toInt(word);
    if (v < -MaxCoordinate || v > MaxCoordinate)
        throw ScriptError{QStringLiteral("coordinate %1 out of range").arg(v)};
    return v;
}

QRect toRect(const QList<QByteArray> &w, int from)
{
    // Reads four words starting at from as X, Y, W, H. Callers have already checked the word count
    // with need, so the indices exist.
    return QRect(toCoord(w[from]), toCoord(w[from + 1]), toCoord(w[from + 2]), toCoord(w[from + 3]));
}

// A binary PPM (P6, maxval 255) as 0xRRGGBB pixels.
bool readPpm(const QByteArray &file, int &width, int &height, std::vector<uint32_t> &rgb)
{
    qsizetype pos = 0;
    // Returns the next header token, skipping whitespace and "#" comments that run to the end of
    // the line. At the end of the file it returns an empty token, which then fails the checks
    // below.
    auto word = [&]() -> QByteArray {
        while (pos < file.size()) {
            if (file[pos] == '#') {
                while (pos < file.size() && file[pos] != '\n')
                    ++pos;
            } else if (std::isspace(uchar(file[pos]))) {
                ++pos;
            } else {
                break;
            }
        }
        const qsizetype start = pos;
        while (pos < file.size() && !std::isspace(uchar(file[pos])))
            ++pos;
        return file.mid(start, pos - start);
    };
    if (word() != "P6")
        return false;
    bool ok1, ok2, ok3;
    width = word().toInt(&ok1);
    height = word().toInt(&ok2);
    const int maxval = word().toInt(&ok3);
    if (!ok1 || !ok2 || !ok3 || maxval != 255 || width <= 0 || height <= 0 || width > FakeDesktop::MaxSide
        || height > FakeDesktop::MaxSide)
        return false;
    ++pos; // the single whitespace after maxval
    const qsizetype need = qsizetype(width) * height * 3;
    // The data after the header must hold width × height × 3 bytes; any extra trailing bytes are
    // ignored.
    if (pos > file.size() || file.size() - pos < need)
        return false;
    rgb.resize(size_t(width) * size_t(height));
    const uchar *p = reinterpret_cast<const uchar *>(file.constData()) + pos;
    for (size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = uint32_t(p[3 * i]) << 16 | uint32_t(p[3 * i + 1]) << 8 | p[3 * i + 2];
    return true;
}

PointerShape generatedShape(int w, int h, int hx, int hy, uint32_t seed)
{
    PointerShape s;
    // Standard index 1 marks a shape that carries its own image, and shape() trims only such
    // shapes.
    s.standard = 1;
    s.size = QSize(w, h);
    s.hotSpot = QPoint(hx, hy);
    // A side of 0 leaves argb empty, which clampPointerShape rejects, so shape() then returns
    // false.
    s.argb.resize(size_t(w) * size_t(h));
    uint32_t r = seed | 1;
    for (uint32_t &px : s.argb) {
        const uint32_t v = nextRandom(r);
        // Fully opaque or fully clear, as most pointers are.
        px = (v & 0x80000000u) ? (0xFF000000u | (v & 0xFFFFFF)) : 0;
    }
    return s;
}

void put(uint8_t *p, uint32_t rgb)
{
    // Stores 0xRRGGBB as the bytes B, G, R, 0 (0x123456 becomes 56 34 12 00), the framebuffer's
    // BGRX order; pixel() reads them back in reverse.
    p[0] = uint8_t(rgb), p[1] = uint8_t(rgb >> 8), p[2] = uint8_t(rgb >> 16), p[3] = 0;
}

} // namespace

FakeDesktop::FakeDesktop(int width, int height, int bits)
{
    setScreen(QRect(0, 0, width, height), bits);
    FPointer.visible = true;
    FPointer.position = QPoint(width / 2, height / 2);
    // The pointer starts visible in the middle of the screen, at 320, 240 for the default 640 ×
    // 480.
    FPointer.shapeId = 1;
    FShape.standard = -2;
}

void FakeDesktop::setScreen(const QRect &virtualScreen, int bits)
{
    // Sides are clamped to 1..MaxSide for direct callers; the script already refuses sizes outside
    // that range. The origin is kept, so a screen may start at negative coordinates.
    const QRect r(virtualScreen.x(), virtualScreen.y(), std::clamp(virtualScreen.width(), 1, MaxSide),
                  std::clamp(virtualScreen.height(), 1, MaxSide));
    FScreen = r;
    FBits = bits;
    // Monitors go with the old screen, so script "monitor" lines must come after "screen" within a
    // step.
    FMonitors.clear();
    // Every byte is set to 0xFF and then each fourth (X) byte is zeroed, giving white pixels.
    FPixels.assign(size_t(r.width()) * size_t(r.height()) * 4, 0xFF);
    for (size_t i = 3; i < FPixels.size(); i += 4)
        FPixels[i] = 0;
    // A reconfigured screen loses what damage said about the old one.
    FDamage.clear();
    FDamageLost = true;
}

void FakeDesktop::addMonitor(const QRect &monitor)
{
    // As a system lists them: only monitors that show part of the screen.
    const QRect r = monitor.intersected(FScreen);
    // A monitor wholly off the screen is ignored; one that is partly off is cut to its visible
    // part.
    if (!r.isEmpty())
        FMonitors.append(r);
}

void FakeDesktop::drew(const QRect &rect)
{
    // Damage is recorded whether or not a reader has started; start() discards what was gathered
    // before it.
    if (!rect.isEmpty())
        FDamage.push_back(rect);
}

void FakeDesktop::fill(const QRect &rect, uint32_t rgb)
{
    const QRect r = rect.intersected(FScreen);
    // The loops end at x() + width() because QRect's right() and bottom() are inclusive. An empty
    // intersection runs no iterations and adds no damage.
    for (int y = r.top(); y < r.y() + r.height(); ++y)
        for (int x = r.left(); x < r.x() + r.width(); ++x) {
            put(at(x, y), rgb);
        }
    drew(r);
}

void FakeDesktop::noise(const QRect &rect, uint32_t seed)
{
    const QRect r = rect.intersected(FScreen);
    uint32_t s = seed | 1;
    for (int y = r.top(); y < r.y() + r.height(); ++y)
        for (int x = r.left(); x < r.x() + r.width(); ++x) {
            put(at(x, y), nextRandom(s));
        }
    drew(r);
}

void FakeDesktop::copy(const QRect &rect, int dx, int dy)
{
    const QRect src = rect.intersected(FScreen);
    // The source is clipped before the move and the destination after it, so every destination
    // pixel reads from a source pixel on the screen.
    const QRect dst = src.translated(dx, dy).intersected(FScreen);
    if (dst.isEmpty())
        return;
    // Each row passes through tmp, so a purely horizontal move (dy 0) cannot read pixels it has
    // just overwritten.
    std::vector<uint8_t> tmp(size_t(dst.width()) * 4);
    // Rows in the order that never reads a row already overwritten.
    const bool down = dy > 0;
    for (int i = 0; i < dst.height(); ++i) {
        // For example, copying rows 0..9 by dy 5 writes rows 9 down to 5, each reading rows 4 down
        // to 0 before those rows are touched. Only the destination is reported as damage.
        const int y = down ? dst.y() + dst.height() - 1 - i : dst.y() + i;
        std::memcpy(tmp.data(), at(dst.x() - dx, y - dy), tmp.size());
        std::memcpy(at(dst.x(), y), tmp.data(), tmp.size());
    }
    drew(dst);
}

void FakeDesktop::setPixel(int x, int y, uint32_t rgb)
{
    // Goes through fill, so a single pixel is clipped and recorded as damage like any other
    // drawing.
    fill(QRect(x, y, 1, 1), rgb);
}

void FakeDesktop::setDamageAvailable(bool on)
{
    FDamageAvailable = on;
    // Turning damage off also stops an active reader, and damage() then returns null.
    if (!on)
        FDamageActive = false;
}

void FakeDesktop::setPointer(bool visible, const QPoint &position)
{
    FPointer.visible = visible;
    FPointer.position = position;
}

void FakeDesktop::setPointerShape(const PointerShape &shape)
{
    FShape = shape;
    // shapeId changes with every new shape, so comparing it between state() calls shows when
    // shape() has new content.
    ++FPointer.shapeId;
}

void FakeDesktop::disconnect(const QString &why)
{
    FGone = true;
    FError = why;
}

uint32_t FakeDesktop::pixel(int x, int y) const
{
    if (!FScreen.contains(x, y))
        return 0;
    const uint8_t *p = FPixels.data() + (size_t(y - FScreen.y()) * size_t(FScreen.width()) + size_t(x - FScreen.x())) * 4;
    return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

bool FakeDesktop::loadScript(const QByteArray &text, QString *error)
{
    // Starts with one open step; each "frame" closes it and opens the next, so "fill …", "frame",
    // "noise …" yields two steps.
    std::vector<Step> steps(1);
    const QList<QByteArray> lines = text.split('\n');
    int lineNo = 0;
    try {
        for (const QByteArray &raw : lines) {
            ++lineNo;
            QByteArray line = raw;
            // Text after "#" is dropped, and simplified() collapses runs of whitespace so that
            // split yields one word per value. A blank or comment-only line gives a single empty
            // word and is skipped.
            const qsizetype hash = line.indexOf('#');
            if (hash >= 0)
                line.truncate(hash);
            const QList<QByteArray> w = line.simplified().split(' ');
            if (w.isEmpty() || w[0].isEmpty())
                continue;
            const QByteArray &cmd = w[0];
            auto need = [&](int n) {
                if (w.size() != n + 1)
                    throw ScriptError{QStringLiteral("'%1' takes %2 values").arg(QString::fromLatin1(cmd)).arg(n)};
            };
            Step &step = steps.back();
            if (cmd == "frame") {
                need(0);
                steps.emplace_back();
            } else if (cmd == "screen") {
                if (w.size() != 4 && w.size() != 6)
                    throw ScriptError{QStringLiteral("'screen' takes W H BITS [X Y]")};
                const int width = toInt(w[1]), height = toInt(w[2]), bits = toInt(w[3]);
                const int x = w.size() == 6 ? toCoord(w[4]) : 0, y = w.size() == 6 ? toCoord(w[5]) : 0;
                if (width <= 0 || height <= 0 || width > MaxSide || height > MaxSide)
                    throw ScriptError{QStringLiteral("screen size out of 1..%1").arg(MaxSide)};
                if (bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
                    throw ScriptError{QStringLiteral("bits must be 4, 8, 16, 24 or 32")};
                // The closures capture values parsed now, so every check happens at load time and
                // playing a step throws no ScriptError.
                step.push_back([=](FakeDesktop &d) { d.setScreen(QRect(x, y, width, height), bits); });
            } else if (cmd == "monitor") {
                need(4);
                const QRect r = toRect(w, 1);
                step.push_back([=](FakeDesktop &d) { d.addMonitor(r); });
            } else if (cmd == "fill") {
                need(5);
                const QRect r = toRect(w, 1);
                const uint32_t c = toColour(w[5]);
                step.push_back([=](FakeDesktop &d) { d.fill(r, c); });
            } else if (cmd == "noise") {
                need(5);
                const QRect r = toRect(w, 1);
                const uint32_t seed = uint32_t(toInt(w[5]));
                step.push_back([=](FakeDesktop &d) { d.noise(r, seed); });
            } else if (cmd == "copy") {
                need(6);
                const QRect r = toRect(w, 1);
                const int dx = toCoord(w[5]), dy = toCoord(w[6]);
                step.push_back([=](FakeDesktop &d) { d.copy(r, dx, dy); });
            } else if (cmd == "image") {
                need(3);
                const int x = toCoord(w[1]), y = toCoord(w[2]);
                // The file is read at load time, not when the step plays. The pixels sit behind a
                // shared_ptr so that every copy of the std::function shares one buffer.
                QFile f(QString::fromLocal8Bit(w[3]));
                if (!f.open(QIODevice::ReadOnly))
                    throw ScriptError{QStringLiteral("cannot open %1").arg(f.fileName())};
                int iw = 0, ih = 0;
                auto rgb = std::make_shared<std::vector<uint32_t>>();
                if (!readPpm(f.readAll(), iw, ih, *rgb))
                    throw ScriptError{QStringLiteral("%1 is not a binary PPM with 8-bit channels").arg(f.fileName())};
                step.push_back([=](FakeDesktop &d) {
                    for (int j = 0; j < ih; ++j)
                        for (int i = 0; i < iw; ++i)
                            if (d.FScreen.contains(x + i, y + j)) {
                                put(d.at(x + i, y + j), (*rgb)[size_t(j) * size_t(iw) + size_t(i)]);
                            }
                    d.drew(QRect(x, y, iw, ih).intersected(d.FScreen));
                });
            } else if (cmd == "damage") {
                need(4);
                const QRect r = toRect(w, 1);
                step.push_back([=](FakeDesktop &d) { d.addDamage(r); });
            } else if (cmd == "damage-lost") {
                need(0);
                step.push_back([](FakeDesktop &d) { d.loseDamage(); });
            } else if (cmd == "damage-off") {
                need(0);
                step.push_back([](FakeDesktop &d) { d.setDamageAvailable(false); });
            } else if (cmd == "pointer") {
                // "hide" and "show" are tested before need(2), so these one-word forms are not
                // parsed as coordinates.
                if (w.size() == 2 && w[1] == "hide") {
                    step.push_back([](FakeDesktop &d) { d.FPointer.visible = false; });
                } else if (w.size() == 2 && w[1] == "show") {
                    step.push_back([](FakeDesktop &d) { d.FPointer.visible = true; });
                } else {
                    need(2);
                    const QPoint p(toCoord(w[1]), toCoord(w[2]));
                    step.push_back([=](FakeDesktop &d) { d.FPointer.position = p; });
                }
            } else if (cmd == "cursor") {
                need(1);
                PointerShape s;
                s.standard = standardPointerIndex(QString::fromLatin1(w[1]));
                if (s.standard == 1)
                    throw ScriptError{QStringLiteral("'%1' is not a standard pointer name").arg(QString::fromLatin1(w[1]))};
                step.push_back([=](FakeDesktop &d) { d.setPointerShape(s); });
            } else if (cmd == "cursor-image") {
                need(5);
                const int cw = toInt(w[1]), ch = toInt(w[2]), hx = toCoord(w[3]), hy = toCoord(w[4]);
                const uint32_t seed = uint32_t(toInt(w[5]));
                // The hot spot is only range-checked as a coordinate here; clampPointerShape later
                // clamps it into the image.
                if (cw < 0 || ch < 0 || cw > MaxScriptPointerSide || ch > MaxScriptPointerSide)
                    throw ScriptError{QStringLiteral("pointer image size out of 0..%1").arg(MaxScriptPointerSide)};
                step.push_back([=](FakeDesktop &d) { d.setPointerShape(generatedShape(cw, ch, hx, hy, seed)); });
            } else if (cmd == "fail-grabs") {
                need(1);
                const int n = toInt(w[1]);
                step.push_back([=](FakeDesktop &d) { d.failGrabs(n); });
            } else if (cmd == "disconnect") {
                need(0);
                step.push_back([](FakeDesktop &d) { d.disconnect(QStringLiteral("the fake desktop was closed by its script")); });
            } else {
                throw ScriptError{QStringLiteral("unknown command '%1'").arg(QString::fromLatin1(cmd))};
            }
        }
    } catch (const ScriptError &e) {
        if (error)
            *error = QStringLiteral("line %1: %2").arg(lineNo).arg(e.what);
        return false;
    }
    // A trailing "frame", or an empty script, leaves an empty last step, which is dropped. An
    // empty step elsewhere stays and plays as a frame with no change.
    if (steps.back().empty())
        steps.pop_back();
    for (Step &s : steps)
        FSteps.push_back(std::move(s));
    return true;
}

bool FakeDesktop::loadScriptFile(const QString &path, QString *error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("cannot open %1: %2").arg(path, f.errorString());
        return false;
    }
    QString why;
    if (!loadScript(f.readAll(), &why)) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(path, why);
        return false;
    }
    return true;
}

bool FakeDesktop::beginFrame()
{
    // Plays at most one step per call. Once every step has played, frames leave the desktop
    // unchanged; after disconnect no step plays and false is returned.
    if (!FGone && FNextStep < FSteps.size()) {
        for (auto &cmd : FSteps[FNextStep])
            cmd(*this);
        ++FNextStep;
    }
    return !FGone;
}

ScreenGeometry FakeDesktop::geometry() const
{
    ScreenGeometry g;
    if (FGone)
        return g;
    g.virtualScreen = FScreen;
    // With no monitors added, the whole screen is the one monitor, and the first monitor is the
    // primary.
    g.monitors = FMonitors.isEmpty() ? QList<QRect>{FScreen} : FMonitors;
    g.primary = g.monitors.first();
    g.bitsPerPixel = FBits;
    return g;
}

bool FakeDesktop::grab(const QRect &rect, PixelFormat format, const ColorTable *table, uint8_t *dst, ptrdiff_t stride,
                       bool withOverlays)
{
    // Every call is counted and its overlay flag kept, including calls that then fail, so tests
    // can see each attempt.
    ++FGrabCount;
    FLastOverlays = withOverlays;
    if (FGone)
        return false;
    if (FFailGrabs > 0) {
        --FFailGrabs;
        FError = QStringLiteral("grab failed (scripted)");
        return false;
    }
    // The rectangle must lie wholly inside the screen, and the indexed formats also need a colour
    // table.
    if (rect.isEmpty() || !FScreen.contains(rect)
        || ((format == PixelFormat::Indexed4 || format == PixelFormat::Indexed8) && !table)) {
        FError = QStringLiteral("grab of %1,%2 %3x%4 outside the screen")
                     .arg(rect.x()).arg(rect.y()).arg(rect.width()).arg(rect.height());
        return false;
    }
    for (int r = 0; r < rect.height(); ++r)
        convertRow(at(rect.x(), rect.y() + r), rect.width(), format, table, dst + ptrdiff_t(r) * stride);
    return true;
}

bool FakeDesktop::start()
{
    if (!FDamageAvailable || FGone)
        return false;
    FDamageActive = true;
    // Discards damage gathered while stopped, along with any earlier loss, so the first read
    // covers only changes made from now on.
    FDamage.clear();
    FDamageLost = false;
    return true;
}

void FakeDesktop::stop()
{
    FDamageActive = false;
}

bool FakeDesktop::read(std::vector<QRect> &out)
{
    if (!FDamageActive)
        return true;
    out.insert(out.end(), FDamage.begin(), FDamage.end());
    FDamage.clear();
    // A loss is reported once and then cleared; after disconnect every read reports loss.
    const bool lost = FDamageLost || FGone;
    FDamageLost = false;
    return !lost;
}

bool FakeDesktop::state(PointerState &out)
{
    if (FGone)
        return false;
    out = FPointer;
    return true;
}

bool FakeDesktop::shape(PointerShape &out)
{
    if (FGone)
        return false;
    out = FShape;
    // Standard shapes are returned as they stand. A custom image is trimmed, and false means its
    // pixels did not fit its size, as with a 0 × 0 cursor-image.
    return out.standard != 1 || clampPointerShape(out);
}

// Input

void FakeDesktop::moveTo(int x, int y)
{
    // On a 640 × 480 screen at 0, 0 the point 1000, -5 becomes 639, 0.
    x = std::clamp(x, FScreen.left(), FScreen.right());
    y = std::clamp(y, FScreen.top(), FScreen.bottom());
    FPointer.position = QPoint(x, y);
    FInput << QStringLiteral("move %1 %2").arg(x).arg(y);
}

void FakeDesktop::button(int button, bool down)
{
    FInput << QStringLiteral("%1 %2").arg(down ? "down" : "up").arg(button);
}

void FakeDesktop::wheel(int amount)
{
    FInput << QStringLiteral("wheel %1").arg(amount);
}

bool FakeDesktop::key(int vk, bool down)
{
    // Only codes 1..254 are accepted; any other code is refused and not logged.
    if (vk <= 0 || vk > 254)
        return false;
    if (down) {
        // Lock keys toggle on press only. Because FHeld is a set, a repeated press is held once
        // and a single release clears it.
        if (vk == vk::CapsLock)
            FCapsLock = !FCapsLock;
        if (vk == vk::NumLock)
            FNumLock = !FNumLock;
        FHeld.insert(vk);
    } else {
        FHeld.erase(vk);
    }
    FInput << QStringLiteral("key %1 %2").arg(vk).arg(down ? "down" : "up");
    return true;
}

bool FakeDesktop::lockOn(int vk) const
{
    return vk == vk::CapsLock ? FCapsLock : vk == vk::NumLock ? FNumLock : false;
}

bool FakeDesktop::keyHeld(int vk) const
{
    return FHeld.count(vk) != 0;
}

void FakeDesktop::setLock(int vk, bool on)
{
    if (vk == vk::CapsLock)
        FCapsLock = on;
    else if (vk == vk::NumLock)
        FNumLock = on;
}

// Lower-case letters use the upper-case key code with 0 and capitals use it with 1, so 'a' and 'A'
// both give key 65. Digits and the space use their own code; any other character has no key.
std::optional<TypedKey> FakeDesktop::keyFor(char32_t ch)
{
    if (ch >= 'a' && ch <= 'z')
        return TypedKey{uint32_t(ch - 'a' + 'A'), 0};
    if (ch >= 'A' && ch <= 'Z')
        return TypedKey{uint32_t(ch), 1};
    if ((ch >= '0' && ch <= '9') || ch == ' ')
        return TypedKey{uint32_t(ch), 0};
    return std::nullopt;
}

void FakeDesktop::typedKey(const TypedKey &key, bool down)
{
    FInput << QStringLiteral("typed %1 %2").arg(key.key).arg(down ? "down" : "up");
}

} // namespace platform
