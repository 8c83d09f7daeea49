/*
 * Finds an X11 window by process and title, gives it the keyboard focus, types characters into it
 * as synthetic XTest key events and hands the focus back. The order matters: the current focus has
 * to be recorded before the window is activated, because the give-back step works from that
 * record. All steps share one display connection and the atoms interned when it opens. Focus
 * changes are asynchronous, so a request is sent and the server is then polled until the change
 * shows or the time runs out.
 */
#include "platform/atspi/x11_keyboard.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

namespace corvel::x11 {

// Returns an id only when the match is unique. The same id listed twice still counts as one
// window, while two different ids with equal pid and title give nullopt, as does no match at all.
std::optional<unsigned long> pickWindow(const std::vector<WindowFacts>& windows, int pid, const std::string& title) {
    std::optional<unsigned long> found;
    for (const auto& window : windows) {
        if (!window.viewable || window.pid != pid || window.title != title) continue;
        if (found && *found != window.id) return std::nullopt;  // two such windows: no telling which
        found = window.id;
    }
    return found;
}

// Printable ASCII and Latin-1 characters are their own keysyms; the rest use X11's Unicode range.
// So 'A' (U+0041) gives 0x41, and the euro sign (U+20AC) gives 0x010020AC.
unsigned long keysymOf(char32_t character) {
    if ((character >= 0x20 && character <= 0x7E) || (character >= 0xA0 && character <= 0xFF)) return character;
    return 0x01000000UL | character;
}

// Either variable is enough. An empty WAYLAND_DISPLAY counts as unset.
bool waylandSession() {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* type = std::getenv("XDG_SESSION_TYPE");
    return (wayland && *wayland) || (type && std::strcmp(type, "wayland") == 0);
}

namespace {

// Xlib ends the process on a protocol error by default; a window that went away meanwhile
// is an ordinary answer here, seen through the calls' own results.
int ignoreError(::Display*, XErrorEvent*) { return 0; }
// A display connection that broke ends the helper; Corvel then answers without it.
int lostDisplay(::Display*) { ::_exit(1); }

void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

// Polls `ready` about every 20 ms. The condition is tested before the deadline, so it runs at
// least once even with a time-out of 0, and once more after the last pause.
template <typename Ready>
bool within(int milliseconds, Ready ready) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (true) {
        if (ready()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        pause();
    }
}

}  // namespace

// Owns the connection and closes it on destruction. The atoms belong to this connection's server
// and are filled in by open() before any method runs.
struct Keyboard::Display {
    ::Display* x = nullptr;
    Window root = 0;
    Atom clientList = 0, activeWindow = 0, supportingCheck = 0, wmPid = 0, wmName = 0, utf8 = 0;

    ~Display() {
        if (x) XCloseDisplay(x);
    }

    // The values of a property that holds windows or cardinals.
    std::vector<unsigned long> numbers(Window window, Atom property, Atom type) {
        // A missing property, a different type and a vanished window all give an empty vector, so
        // callers check the size. At most 4096 values are read.
        std::vector<unsigned long> values;
        Atom actual = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(x, window, property, 0, 4096, False, type, &actual, &format, &count, &after, &data) !=
                    Success ||
            !data)
            return values;
        // Xlib hands out format 32 data as an array of longs, even where a long has 64 bits, hence
        // the cast to unsigned long and not to a 32-bit type.
        if (actual == type && format == 32)
            for (unsigned long i = 0; i < count; ++i) values.push_back(reinterpret_cast<unsigned long*>(data)[i]);
        XFree(data);
        return values;
    }

    // Prefers the UTF-8 title and falls back to the older WM_NAME property when that is absent or
    // has another type. A window with neither gives an empty string.
    std::string title(Window window) {
        Atom actual = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(x, window, wmName, 0, 4096, False, utf8, &actual, &format, &count, &after, &data) ==
                    Success &&
            data) {
            std::string text(reinterpret_cast<char*>(data), count);
            XFree(data);
            if (actual == utf8) return text;
        }
        char* name = nullptr;
        if (XFetchName(x, window, &name) && name) {
            std::string text(name);
            XFree(name);
            return text;
        }
        return {};
    }

    // Whether a window manager that follows EWMH runs: its check window names itself.
    bool windowManager() {
        // The root property can outlive a window manager that has ended. Reading the same property
        // back from the window it names shows that this window still exists.
        auto check = numbers(root, supportingCheck, XA_WINDOW);
        if (check.size() != 1) return false;
        auto self = numbers(check[0], supportingCheck, XA_WINDOW);
        return self.size() == 1 && self[0] == check[0];
    }

    // Returns 0 when the root names no active window; giveBack() reads 0 as nothing to reactivate.
    unsigned long active() {
        auto windows = numbers(root, activeWindow, XA_WINDOW);
        return windows.size() == 1 ? windows[0] : 0;
    }

    bool exists(Window window) {
        XWindowAttributes attributes;
        return XGetWindowAttributes(x, window, &attributes) != 0;
    }

    std::vector<Window> children(Window window) {
        std::vector<Window> result;
        Window rootOut = 0, parent = 0, *list = nullptr;
        unsigned int count = 0;
        if (XQueryTree(x, window, &rootOut, &parent, &list, &count) && list) {
            result.assign(list, list + count);
            XFree(list);
        }
        return result;
    }

    // nullopt means the query failed, for instance because the window is gone. The root window has
    // a parent of None, which is a successful answer.
    std::optional<Window> parentOf(Window window) {
        Window rootOut = 0, parent = 0, *list = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(x, window, &rootOut, &parent, &list, &count)) return std::nullopt;
        if (list) XFree(list);
        return parent;
    }

    // The top-level windows: the window manager's clients, and the root's children and
    // grandchildren (a window manager's frames hold the clients).
    std::vector<Window> topLevel() {
        // A client can appear both in the window manager's list and inside its frame. The set
        // keeps the first occurrence, and the vector keeps the order of discovery.
        std::set<Window> seen;
        std::vector<Window> result;
        auto add = [&](Window w) {
            if (seen.insert(w).second) result.push_back(w);
        };
        for (auto w : numbers(root, clientList, XA_WINDOW)) add(w);
        for (auto w : children(root)) {
            add(w);
            for (auto inner : children(w)) add(inner);
        }
        return result;
    }

    // Asks the window manager to activate the window. The message goes to the root with the
    // substructure masks because that is where a window manager listens. XSync delivers the
    // request but does not wait for the manager to act on it, so callers poll afterwards.
    void sendActive(Window window) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = activeWindow;
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2;  // the request comes from a pager-like tool, not the app
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(x, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XSync(x, False);
    }
};

std::unique_ptr<Keyboard> Keyboard::open() {
    ::Display* x = XOpenDisplay(nullptr);
    if (!x) return nullptr;
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(x, &event, &error, &major, &minor)) {
        XCloseDisplay(x);
        return nullptr;
    }
    // Both handlers apply to the whole process, not just to this connection.
    XSetErrorHandler(ignoreError);
    XSetIOErrorHandler(lostDisplay);
    auto display = std::make_unique<Display>();
    // From here on the Display object owns the connection; the early returns above have to close
    // it themselves or need not.
    display->x = x;
    display->root = DefaultRootWindow(x);
    display->clientList = XInternAtom(x, "_NET_CLIENT_LIST", False);
    display->activeWindow = XInternAtom(x, "_NET_ACTIVE_WINDOW", False);
    display->supportingCheck = XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", False);
    display->wmPid = XInternAtom(x, "_NET_WM_PID", False);
    display->wmName = XInternAtom(x, "_NET_WM_NAME", False);
    display->utf8 = XInternAtom(x, "UTF8_STRING", False);
    return std::unique_ptr<Keyboard>(new Keyboard(std::move(display)));
}

Keyboard::Keyboard(std::unique_ptr<Display> display) : display_(std::move(display)) {}

Keyboard::~Keyboard() = default;

std::optional<unsigned long> Keyboard::windowOf(int pid, const std::string& title) {
    auto& d = *display_;
    std::vector<WindowFacts> facts;
    for (Window window : d.topLevel()) {
        WindowFacts fact;
        fact.id = window;
        auto pids = d.numbers(window, d.wmPid, XA_CARDINAL);
        if (pids.size() == 1) fact.pid = static_cast<int>(pids[0]);
        XWindowAttributes attributes;
        fact.viewable = XGetWindowAttributes(d.x, window, &attributes) && attributes.map_state == IsViewable;
        // Titles are read just for viewable windows with a known pid, which spares round trips for
        // windows that pickWindow() would reject anyway.
        if (fact.pid && fact.viewable) fact.title = d.title(window);
        facts.push_back(std::move(fact));
    }
    return pickWindow(facts, pid, title);
}

Keyboard::Focus Keyboard::focus() {
    auto& d = *display_;
    Focus focus;
    // Without a running window manager the active-window property may be stale, so it is not read
    // and giveBack() relies on the input focus instead.
    if (d.windowManager()) focus.active = d.active();
    Window window = 0;
    XGetInputFocus(d.x, &window, &focus.revert);
    focus.focus = window;
    return focus;
}

bool Keyboard::holdsFocus(unsigned long window) {
    auto& d = *display_;
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d.x, &focus, &revert);
    // Up from the focus window: it may be a child of the top-level window.
    for (int step = 0; step < 32 && focus != None && focus != PointerRoot; ++step) {
        if (focus == window) return true;
        if (focus == d.root) return false;
        auto parent = d.parentOf(focus);
        if (!parent) return false;
        focus = *parent;
    }
    return false;
}

bool Keyboard::activate(unsigned long window, int milliseconds) {
    auto& d = *display_;
    if (holdsFocus(window)) return true;
    if (d.windowManager()) {
        d.sendActive(window);
    } else {
        // With no window manager to ask, the focus is set directly. The server refuses this for a
        // window that is not viewable; the error is ignored and shows up as a time-out below.
        XRaiseWindow(d.x, window);
        XSetInputFocus(d.x, window, RevertToParent, CurrentTime);
        XSync(d.x, False);
    }
    return within(milliseconds, [&] { return holdsFocus(window); });
}

// Returns true when the keys were sent while the window held the focus. It does not tell whether
// the application accepted the character.
bool Keyboard::type(char32_t character, unsigned long window) {
    auto& d = *display_;
    const KeySym keysym = keysymOf(character);
    const KeyCode code = XKeysymToKeycode(d.x, keysym);
    if (code == 0) return false;  // no key for it; the keyboard's map is not changed for it
    XkbStateRec state{};
    XkbGetState(d.x, XkbUseCoreKbd, &state);
    bool shift = false;
    // Looks for the character on the key's plain and shifted levels in the active layout group.
    // For 'A' on a US layout, level 0 holds 'a' (0x61) and level 1 holds 'A' (0x41), so shift is
    // needed. A character found on neither level is refused, since pressing the key would type
    // something else.
    if (XkbKeycodeToKeysym(d.x, code, state.group, 0) == keysym) {
        shift = false;
    } else if (XkbKeycodeToKeysym(d.x, code, state.group, 1) == keysym) {
        shift = true;
    } else {
        return false;
    }
    const KeyCode shiftCode = XKeysymToKeycode(d.x, XK_Shift_L);
    if (shift && shiftCode == 0) return false;
    // While the server is grabbed, requests from other clients wait, so none of them can move the
    // focus between the check and the key events. Without the grab a character could land in
    // another window.
    XGrabServer(d.x);
    bool focused = holdsFocus(window);
    if (focused) {
        if (shift) XTestFakeKeyEvent(d.x, shiftCode, True, CurrentTime);
        XTestFakeKeyEvent(d.x, code, True, CurrentTime);
        XTestFakeKeyEvent(d.x, code, False, CurrentTime);
        if (shift) XTestFakeKeyEvent(d.x, shiftCode, False, CurrentTime);
        // The round trip makes the server take the keys while the display is still grabbed.
        XSync(d.x, False);
    }
    XUngrabServer(d.x);
    XSync(d.x, False);
    return focused;
}

void Keyboard::giveBack(const Focus& before, unsigned long window, int milliseconds) {
    auto& d = *display_;
    if (!holdsFocus(window)) return;  // the focus has moved on by itself: leave it there
    // Reactivating through the window manager comes first, as it keeps the manager's own idea of
    // the active window in step. This path ends here even if the wait times out.
    if (before.active != 0 && before.active != window && d.windowManager() && d.exists(before.active)) {
        d.sendActive(before.active);
        within(milliseconds, [&] { return holdsFocus(before.active); });
        return;
    }
    Window target = before.focus;
    if (target == window) return;
    // None and PointerRoot are valid focus targets and can be restored without an existence check;
    // a real window has to be there still.
    if (target != None && target != PointerRoot && !d.exists(target)) return;
    XSetInputFocus(d.x, target, before.revert, CurrentTime);
    XSync(d.x, False);
    // Compares with the exact target rather than using holdsFocus(), which would not recognise
    // None or PointerRoot.
    within(milliseconds, [&] {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(d.x, &focus, &revert);
        return focus == target;
    });
}

}  // namespace corvel::x11
