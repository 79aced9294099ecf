#pragma once
// Input replayed on the desktop on a remote viewer's behalf. Keys are named
// by Windows virtual-key codes, the codes viewers send; each backend maps
// them to its own keys.
//
// All calls come from one thread at a time: the thread that processes the
// gateway's answers, under the desktop host's lock (the same lock that
// serialises the grabs, so a backend may share one connection for both).

#include <cstdint>
#include <optional>

namespace platform {

// Virtual-key codes the input code itself uses.
namespace vk {
constexpr int Tab = 9, Shift = 16, Control = 17, Alt = 18, CapsLock = 20, Escape = 27;
constexpr int PageUp = 33, Delete = 46, C = 67, LWin = 91, RWin = 92, NumLock = 144;
}

// The key that types one character on the current layout: a key of the
// backend's own (not a virtual-key code) and the modifiers it needs, as bits
// 1 Shift, 2 Control, 4 Alt.
struct TypedKey {
    uint32_t key = 0;
    int shift = 0;
};

class InputSink
{
public:
    virtual ~InputSink() = default;

    // Puts the pointer at a virtual-screen position. Positions outside the
    // virtual screen are brought to its nearest edge.
    virtual void moveTo(int x, int y) = 0;
    // Presses or releases a physical button: 0 left, 1 right, 2 middle.
    virtual void button(int button, bool down) = 0;
    // Turns the wheel; amount in the viewer's units, 120 a notch, positive
    // away from the user. Parts of a notch count towards the next ones.
    virtual void wheel(int amount) = 0;
    // Presses or releases the key of a virtual-key code. False when this
    // desktop has no key for the code (nothing is sent).
    virtual bool key(int vk, bool down) = 0;
    // Whether a lock key (Caps Lock, Num Lock) is toggled on.
    virtual bool lockOn(int vk) const = 0;
    // Whether the key of a virtual-key code is held down now.
    virtual bool keyHeld(int vk) const = 0;
    // Whether the system has swapped the left and right buttons.
    virtual bool buttonsSwapped() const = 0;
    // The key that types ch, none when the layout has none and none can be
    // made for it.
    virtual std::optional<TypedKey> keyFor(char32_t ch) = 0;
    // Presses or releases a key given by keyFor.
    virtual void typedKey(const TypedKey &key, bool down) = 0;
    // Sends what was queued; called after each input operation.
    virtual void flush() = 0;
};

} // namespace platform
