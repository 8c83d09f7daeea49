// Keys on an X11 desktop (Xlib with the XTest extension): the window of an app's frame is
// brought to the front, each key goes out only while that window holds the keyboard focus,
// and the focus goes back to where it was afterwards.
//
// Web pages on this desktop offer no editable text to the accessibility interface, so a
// field is filled by typing; keys always go to the window with the keyboard focus, which is
// why the field's window must hold it before each key.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvel::x11 {

// What the desktop tells of one top-level window.
struct WindowFacts {
    unsigned long id = 0;
    std::optional<int> pid;  // _NET_WM_PID
    std::string title;       // _NET_WM_NAME, else WM_NAME
    bool viewable = false;
};

// The one viewable window of process `pid` titled `title`; none when there is none or more.
std::optional<unsigned long> pickWindow(const std::vector<WindowFacts>& windows, int pid, const std::string& title);

// The keysym that types `character`: Latin-1 keysyms are the character itself, every other
// character has the Unicode keysym 0x01000000 + its code point.
unsigned long keysymOf(char32_t character);

// Whether keys typed here could reach a window that this desktop cannot see: a Wayland
// session, where X clients neither see nor steer the focus.
bool waylandSession();

class Keyboard {
public:
    // The keyboard of the X display the environment names; none without one.
    static std::unique_ptr<Keyboard> open();
    ~Keyboard();
    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;

    // The top-level window of process `pid` titled `title` (see pickWindow).
    std::optional<unsigned long> windowOf(int pid, const std::string& title);

    // Where the keyboard focus is now, to be given back later.
    struct Focus {
        unsigned long active = 0;  // the window manager's active window; 0 when none
        unsigned long focus = 0;   // the X input focus (may be PointerRoot or None)
        int revert = 0;
    };
    Focus focus();

    // Brings `window` to the front with the keyboard focus: through the window manager
    // (_NET_ACTIVE_WINDOW) where one runs, directly (XSetInputFocus) where none does. True once
    // the focus is inside it, within `milliseconds`.
    bool activate(unsigned long window, int milliseconds);
    // Whether the X input focus is `window` or inside it.
    bool holdsFocus(unsigned long window);
    // Types one character, only while `window` holds the focus: the check and the key happen
    // with the display grabbed, so no other client moves the focus between them. False when
    // the focus is elsewhere or the keyboard has no key for the character.
    bool type(char32_t character, unsigned long window);
    // Gives the focus back to `before` when `window` still has it.
    void giveBack(const Focus& before, unsigned long window, int milliseconds);

    struct Display;

private:
    explicit Keyboard(std::unique_ptr<Display> display);
    std::unique_ptr<Display> display_;
};

}  // namespace corvel::x11
