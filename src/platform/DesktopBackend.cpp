/*
 * Holds the backend-independent pieces: a lookup from pointer shape names to standard pointer
 * indices, the trimming of custom pointer images to MaxPointerSide, and openDesktop. openDesktop
 * takes the backend kind from the options or, failing that, from SUVENTO_DESKTOP, and builds
 * either a FakeDesktop or an X11 desktop.
 */
#include "platform/DesktopBackend.h"

#include "platform/FakeDesktop.h"
#include "platform/X11Desktop.h"

#include <QHash>

#include <algorithm>

namespace platform {

int standardPointerIndex(const QString &name)
{
    // Built once, on the first call; C++ makes that initialisation thread-safe. Every
    // space-separated alias in a row maps to that row's index, so "pointer", "hand2" and
    // "pointing_hand" all give -21.
    static const QHash<QString, int> names = [] {
        QHash<QString, int> h;
        const struct {
            int index;
            const char *names;
        } table[] = {
            {-2, "left_ptr default arrow top_left_arrow"},
            {-3, "crosshair cross tcross"},
            {-4, "xterm text ibeam"},
            {-6, "bottom_left_corner top_right_corner size_bdiag nesw-resize ne-resize sw-resize"},
            {-7, "sb_v_double_arrow v_double_arrow size_ver ns-resize n-resize s-resize top_side bottom_side row-resize"},
            {-8, "top_left_corner bottom_right_corner size_fdiag nwse-resize nw-resize se-resize"},
            {-9, "sb_h_double_arrow h_double_arrow size_hor ew-resize e-resize w-resize left_side right_side col-resize"},
            {-10, "sb_up_arrow up-arrow center_ptr"},
            {-11, "watch wait"},
            {-18, "not-allowed forbidden crossed_circle no-drop circle"},
            {-19, "progress left_ptr_watch half-busy"},
            {-20, "help question_arrow whats_this left_ptr_help"},
            {-21, "hand2 hand1 hand pointer pointing_hand"},
            {-22, "fleur size_all move all-scroll"},
        };
        for (const auto &e : table)
            for (const QString &n : QString::fromLatin1(e.names).split(u' '))
                h.insert(n, e.index);
        return h;
    }();
    // Names are matched lower-cased, so "XTerm" finds -4. Any unknown name gives 1, which
    // FakeDesktop's script parser takes as "not a standard name".
    return names.value(name.toLower(), 1);
}

bool clampPointerShape(PointerShape &s)
{
    const int w = s.size.width(), h = s.size.height();
    // Rejects a shape whose pixel count does not match its size. The product is taken in size_t so
    // that large sides cannot overflow int.
    if (w <= 0 || h <= 0 || s.argb.size() != size_t(w) * size_t(h))
        return false;
    const int hx = std::clamp(s.hotSpot.x(), 0, w - 1), hy = std::clamp(s.hotSpot.y(), 0, h - 1);
    if (w <= MaxPointerSide && h <= MaxPointerSide) {
        s.hotSpot = QPoint(hx, hy);
        return true;
    }
    // A side over the limit is cut to MaxPointerSide around the hot spot, and the window is
    // clamped to stay inside the image. With the hot spot at x 0 the window starts at 0; with it
    // on the last column the window ends there. The hot spot is then moved into the cut's
    // coordinates.
    const int nw = std::min(w, MaxPointerSide), nh = std::min(h, MaxPointerSide);
    const int x0 = std::clamp(hx - nw / 2, 0, w - nw), y0 = std::clamp(hy - nh / 2, 0, h - nh);
    std::vector<uint32_t> cut(size_t(nw) * size_t(nh));
    for (int y = 0; y < nh; ++y)
        std::copy_n(s.argb.begin() + ptrdiff_t(size_t(y0 + y) * size_t(w) + size_t(x0)), nw,
                    cut.begin() + ptrdiff_t(size_t(y) * size_t(nw)));
    s.argb = std::move(cut);
    s.size = QSize(nw, nh);
    s.hotSpot = QPoint(hx - x0, hy - y0);
    return true;
}

std::unique_ptr<DesktopBackend> openDesktop(const DesktopOptions &options, QString *error)
{
    QString kind = options.backend, display = options.display, script = options.fakeScript;
    // The environment is consulted only when the options name no backend; an unset or empty
    // variable means x11.
    if (kind.isEmpty()) {
        const QString env = qEnvironmentVariable("SUVENTO_DESKTOP");
        const qsizetype colon = env.indexOf(u':');
        // The variable is split at its first colon only, so "x11::1" gives kind "x11" and display
        // ":1". A display or script already set in the options wins over the variable.
        kind = colon < 0 ? env : env.left(colon);
        const QString rest = colon < 0 ? QString() : env.mid(colon + 1);
        if (kind == u"fake" && script.isEmpty())
            script = rest;
        else if (kind == u"x11" && display.isEmpty() && !rest.isEmpty())
            display = rest;
        if (kind.isEmpty())
            kind = QStringLiteral("x11");
    }
    if (kind == u"fake") {
        auto fake = std::make_unique<FakeDesktop>();
        if (!script.isEmpty()) {
            if (!fake->loadScriptFile(script, error))
                return nullptr;
            fake->setName(QStringLiteral("fake ") + script);
        }
        qCInfo(lcDesktop) << "desktop backend:" << fake->name();
        return fake;
    }
    if (kind == u"x11")
        return openX11Desktop(display, error);
    if (error)
        *error = QStringLiteral("unknown desktop backend '%1' (x11 or fake)").arg(kind);
    return nullptr;
}

} // namespace platform
