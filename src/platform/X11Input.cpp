/*
 * Turns virtual-key codes, pointer positions, button presses, wheel amounts and characters into
 * XTest fake events on one X connection. symOfVk and vkOfKeySym map between codes and keysyms
 * through one shared table, and the sink then finds a keycode for the keysym in the current
 * layout. A character the layout cannot produce at level 0 or 1 gets a spare keycode with no
 * symbols bound to it; these bindings are kept in a map and emptied again in the destructor. Each
 * sink method checks the gone callback, directly or through codeOfVk, before it touches the
 * display.
 */
#include "platform/X11Input.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <map>
#include <vector>

namespace platform {

namespace {

// Windows virtual-key codes and the X keys they stand for. Letters and
// digits are their own lower-case keysyms and are handled apart. A code
// goes out as its first key; an X key reads back as the first code listed
// with it, so the entries that only read back (the right-hand modifiers as
// the plain ones, the keypad without Num Lock) follow the code's main key.
struct VkSym {
    int vk;
    KeySym sym;
};
// Both lookups scan the rows in order, so a repeated entry resolves to its first row. For example,
// vk 16 sends XK_Shift_L, and XK_Shift_L reads back as 16 rather than 160. XK_Print reads back as
// 44, not 42. XK_slash reads back as 191, so 193 is only ever sent.
constexpr VkSym VkTable[] = {
    {8, XK_BackSpace}, {9, XK_Tab}, {9, XK_ISO_Left_Tab}, {12, XK_Clear}, {12, XK_KP_Begin},
    {13, XK_Return}, {13, XK_KP_Enter},
    {16, XK_Shift_L}, {16, XK_Shift_R}, {17, XK_Control_L}, {17, XK_Control_R},
    {18, XK_Alt_L}, {18, XK_Alt_R}, {18, XK_Meta_L}, {19, XK_Pause}, {20, XK_Caps_Lock},
    {27, XK_Escape}, {32, XK_space},
    {33, XK_Prior}, {33, XK_KP_Prior}, {34, XK_Next}, {34, XK_KP_Next}, {35, XK_End}, {35, XK_KP_End},
    {36, XK_Home}, {36, XK_KP_Home},
    {37, XK_Left}, {37, XK_KP_Left}, {38, XK_Up}, {38, XK_KP_Up}, {39, XK_Right}, {39, XK_KP_Right},
    {40, XK_Down}, {40, XK_KP_Down},
    {41, XK_Select}, {44, XK_Print}, {42, XK_Print}, {43, XK_Execute}, {45, XK_Insert}, {45, XK_KP_Insert},
    {46, XK_Delete}, {46, XK_KP_Delete},
    {47, XK_Help},
    {91, XK_Super_L}, {92, XK_Super_R}, {93, XK_Menu},
    {96, XK_KP_0}, {97, XK_KP_1}, {98, XK_KP_2}, {99, XK_KP_3}, {100, XK_KP_4},
    {101, XK_KP_5}, {102, XK_KP_6}, {103, XK_KP_7}, {104, XK_KP_8}, {105, XK_KP_9},
    {106, XK_KP_Multiply}, {107, XK_KP_Add}, {108, XK_KP_Separator}, {109, XK_KP_Subtract},
    {110, XK_KP_Decimal}, {111, XK_KP_Divide},
    {112, XK_F1}, {113, XK_F2}, {114, XK_F3}, {115, XK_F4}, {116, XK_F5}, {117, XK_F6},
    {118, XK_F7}, {119, XK_F8}, {120, XK_F9}, {121, XK_F10}, {122, XK_F11}, {123, XK_F12},
    {124, XK_F13}, {125, XK_F14}, {126, XK_F15}, {127, XK_F16}, {128, XK_F17}, {129, XK_F18},
    {130, XK_F19}, {131, XK_F20}, {132, XK_F21}, {133, XK_F22}, {134, XK_F23}, {135, XK_F24},
    {144, XK_Num_Lock}, {145, XK_Scroll_Lock},
    {160, XK_Shift_L}, {161, XK_Shift_R}, {162, XK_Control_L}, {163, XK_Control_R},
    {164, XK_Alt_L}, {165, XK_Alt_R},
    {186, XK_semicolon}, {187, XK_equal}, {188, XK_comma}, {189, XK_minus}, {190, XK_period},
    {191, XK_slash}, {192, XK_grave}, {219, XK_bracketleft}, {220, XK_backslash},
    {221, XK_bracketright}, {222, XK_apostrophe}, {226, XK_less},
    // The Brazilian keyboard's extra key: "/" and "?".
    {193, XK_slash},
};

// Codes '0'..'9' are their own keysyms. Codes 'A'..'Z' become the lower-case keysym, so 'Q' (81)
// gives XK_q. Every other code takes the first matching table row, and NoSymbol when there is
// none.
KeySym symOfVk(int vk)
{
    if (vk >= '0' && vk <= '9')
        return KeySym(vk);
    if (vk >= 'A' && vk <= 'Z')
        return KeySym(vk - 'A' + 'a');
    for (const VkSym &e : VkTable)
        if (e.vk == vk)
            return e.sym;
    return NoSymbol;
}

} // namespace

// Both letter cases give the capital code: XK_q and XK_Q both return 'Q'. Any keysym that is not a
// digit, a letter or in the table gives 0.
int vkOfKeySym(unsigned long keysym)
{
    const KeySym sym = keysym;
    if (sym >= XK_0 && sym <= XK_9)
        return int(sym);
    if (sym >= XK_a && sym <= XK_z)
        return int(sym - XK_a + 'A');
    if (sym >= XK_A && sym <= XK_Z)
        return int(sym);
    for (const VkSym &e : VkTable)
        if (e.sym == sym)
            return e.vk;
    return 0;
}

// Keycodes outside 8..255, or a null display, give 0. Only group 0, level 0 is read, so the
// shifted symbol of a key never changes its code.
int vkOfKeyCode(Display *dpy, unsigned keycode)
{
    if (!dpy || keycode < 8 || keycode > 255)
        return 0;
    return vkOfKeySym(XkbKeycodeToKeysym(dpy, KeyCode(keycode), 0, 0));
}

namespace {

// Most clicks sent for one wheel message.
constexpr int MaxWheelClicks = 100;

class X11Input final : public InputSink
{
public:
    // gone is called on nearly every operation, so it must hold a callable; an empty std::function
    // would throw on its first use.
    X11Input(Display *dpy, std::function<bool()> gone) : FDpy(dpy), FGone(std::move(gone)) {}

    ~X11Input() override
    {
        // With the connection lost, the spare keys are left as they are, because no request can be
        // sent.
        if (FGone())
            return;
        // Spare keys bound for typing get their empty mapping back.
        for (const auto &[sym, code] : FBound) {
            KeySym none = NoSymbol;
            XChangeKeyboardMapping(FDpy, code, 1, &none, 1);
        }
        XFlush(FDpy);
    }

    void moveTo(int x, int y) override
    {
        if (FGone())
            return;
        const Screen *s = DefaultScreenOfDisplay(FDpy);
        // The max(0, ...) keeps the clamp range valid even when a screen size of 0 is reported. On
        // a 1920-wide screen, x = 5000 becomes 1919 and x = -3 becomes 0. Screen -1 sends the
        // motion to the screen the pointer is on.
        x = std::clamp(x, 0, std::max(0, WidthOfScreen(s) - 1));
        y = std::clamp(y, 0, std::max(0, HeightOfScreen(s) - 1));
        XTestFakeMotionEvent(FDpy, -1, x, y, CurrentTime);
    }

    void button(int button, bool down) override
    {
        // Index 0 sends X button 1, index 1 sends button 3 and index 2 sends button 2. Any other
        // index is ignored.
        static constexpr unsigned Buttons[] = {1, 3, 2};
        if (FGone() || button < 0 || button > 2)
            return;
        XTestFakeButtonEvent(FDpy, Buttons[button], down, CurrentTime);
    }

    void wheel(int amount) override
    {
        if (FGone() || amount == 0)
            return;
        // Fine wheels and touchpads send parts of a notch: they add up to
        // whole clicks, and a turn the other way starts afresh.
        if ((amount > 0) != (FWheelRest > 0))
            FWheelRest = 0;
        // long long keeps the sum from overflowing when amount is near the int limits. Example: 60
        // then 60 leaves a rest of 60, then sums to 120, giving one button-4 click and a rest of
        // 0. Example: -200 after a rest of 60 first resets the rest, then gives whole -1 (division
        // truncates toward zero), one button-5 click and a rest of -80.
        const long long sum = FWheelRest + static_cast<long long>(amount);
        const long long whole = sum / 120;
        FWheelRest = int(sum - whole * 120);
        const unsigned b = whole > 0 ? 4 : 5;
        // When whole is 0, the button is 5 but no clicks are sent. Otherwise the count is capped
        // at MaxWheelClicks.
        const int clicks = int(std::min<long long>(whole > 0 ? whole : -whole, MaxWheelClicks));
        for (int i = 0; i < clicks; ++i) {
            XTestFakeButtonEvent(FDpy, b, True, CurrentTime);
            XTestFakeButtonEvent(FDpy, b, False, CurrentTime);
        }
    }

    // Returns false when the code has no keysym, the connection is gone, or the layout has no key
    // for the keysym. true only means that the event was queued.
    bool key(int vk, bool down) override
    {
        const KeyCode code = codeOfVk(vk);
        if (!code)
            return false;
        XTestFakeKeyEvent(FDpy, code, down, CurrentTime);
        return true;
    }

    bool lockOn(int vk) const override
    {
        if (FGone())
            return false;
        unsigned state = 0;
        if (XkbGetIndicatorState(FDpy, XkbUseCoreKbd, &state) != Success)
            return false;
        // Indicator 0 is Caps Lock, 1 Num Lock on the core keyboard.
        if (vk == 20)
            return state & 1;
        // 144 is the table's code for XK_Num_Lock, as 20 is for XK_Caps_Lock. Any other code reads
        // as off.
        if (vk == 144)
            return state & 2;
        return false;
    }

    bool keyHeld(int vk) const override
    {
        const KeyCode code = codeOfVk(vk);
        if (!code)
            return false;
        // XQueryKeymap fills 32 bytes, one bit per keycode 0..255. Keycode 38, for example, is bit
        // 6 of byte 4. This costs a round trip to the server.
        char keys[32] = {};
        XQueryKeymap(FDpy, keys);
        return keys[code / 8] & (1 << (code % 8));
    }

    bool buttonsSwapped() const override
    {
        if (FGone())
            return false;
        // Only the first 8 entries are read. The mapping counts as swapped when physical button 1
        // acts as 3 and physical button 3 acts as 1.
        unsigned char map[8] = {};
        const int n = XGetPointerMapping(FDpy, map, 8);
        return n >= 3 && map[0] == 3 && map[2] == 1;
    }

    std::optional<TypedKey> keyFor(char32_t ch) override
    {
        if (FGone() || ch == 0 || ch > 0x10FFFF)
            return std::nullopt;
        // Printable ASCII and Latin-1 characters are their own keysyms; all others use the
        // 0x01000000 | code point keysym form. So 'é' (0xE9) gives keysym 0xE9, and '€' (0x20AC)
        // gives 0x010020AC.
        KeySym sym = ch == '\n' || ch == '\r' ? XK_Return
                     : ch == '\t'             ? XK_Tab
                     : ch == '\b'             ? XK_BackSpace
                     : (ch >= 0x20 && ch < 0x7F) || (ch >= 0xA0 && ch <= 0xFF) ? KeySym(ch)
                                                                             : KeySym(0x01000000 | ch);
        // A control character below 0x20, other than the four named above, gives nothing.
        if (ch < 0x20 && sym == KeySym(0x01000000 | ch))
            return std::nullopt;
        // A keycode whose match sits only at a higher level, reached with a modifier other than
        // Shift, falls through to bind.
        const KeyCode code = XKeysymToKeycode(FDpy, sym);
        if (code) {
            // Level 0 plain, level 1 with Shift; higher levels need a bound key.
            if (XkbKeycodeToKeysym(FDpy, code, 0, 0) == sym)
                return TypedKey{code, 0};
            if (XkbKeycodeToKeysym(FDpy, code, 0, 1) == sym)
                return TypedKey{code, 1};
        }
        // A spare key carries the symbol at level 0, so it is typed with no modifier.
        const KeyCode spare = bind(sym);
        if (!spare)
            return std::nullopt;
        return TypedKey{spare, 0};
    }

    void typedKey(const TypedKey &key, bool down) override
    {
        if (FGone() || key.key < 8 || key.key > 255)
            return;
        XTestFakeKeyEvent(FDpy, key.key, down, CurrentTime);
    }

    void flush() override
    {
        if (!FGone())
            XFlush(FDpy);
    }

private:
    // Returns 0 when the code has no keysym, the connection is gone, or no key in the layout
    // carries the keysym.
    KeyCode codeOfVk(int vk) const
    {
        const KeySym sym = symOfVk(vk);
        if (sym == NoSymbol || FGone())
            return 0;
        return XKeysymToKeycode(FDpy, sym);
    }

    // Binds sym to a key code without symbols, so that a character the
    // layout lacks can still be typed. Bindings are kept for reuse.
    KeyCode bind(KeySym sym)
    {
        if (auto it = FBound.find(sym); it != FBound.end())
            return it->second;
        int minCode = 0, maxCode = 0, perCode = 0;
        XDisplayKeycodes(FDpy, &minCode, &maxCode);
        // The whole mapping, from minCode to maxCode, is fetched in one call; the entries for
        // keycode c start at (c - minCode) * perCode.
        KeySym *map = XGetKeyboardMapping(FDpy, KeyCode(minCode), maxCode - minCode + 1, &perCode);
        if (!map)
            return 0;
        KeyCode spare = 0;
        // Scans from the highest keycode down and takes the first keycode whose symbols are all
        // NoSymbol and that is not already bound.
        for (int c = maxCode; c >= minCode && !spare; --c) {
            bool empty = true;
            for (int i = 0; i < perCode && empty; ++i)
                empty = map[(c - minCode) * perCode + i] == NoSymbol;
            bool used = false;
            for (const auto &[s, code] : FBound)
                used = used || code == c;
            if (empty && !used)
                spare = KeyCode(c);
        }
        XFree(map);
        if (!spare)
            return 0;
        // Both levels get the symbol, so a held Shift does not change what the key types.
        KeySym syms[2] = {sym, sym};
        XChangeKeyboardMapping(FDpy, spare, 2, syms, 1);
        // The sync waits until the server has handled the new mapping, before the key event that
        // follows is sent.
        XSync(FDpy, False);
        FBound[sym] = spare;
        return spare;
    }

    Display *FDpy;
    std::function<bool()> FGone;
    // Maps each keysym to the spare keycode bound for it. Entries stay until the destructor unmaps
    // them, so growth is limited by the number of spare keycodes.
    std::map<KeySym, KeyCode> FBound;
    int FWheelRest = 0; // wheel units short of a whole click, 120 a notch
};

} // namespace

// Returns nullptr when XTest is absent. The version and event numbers the query returns are not
// used.
std::unique_ptr<InputSink> openX11Input(Display *dpy, std::function<bool()> gone)
{
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(dpy, &event, &error, &major, &minor))
        return nullptr;
    return std::make_unique<X11Input>(dpy, std::move(gone));
}

} // namespace platform
