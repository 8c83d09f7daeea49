// Which window the typing goes to, and which keysym each character is, without a display.
#include "platform/atspi/x11_keyboard.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using corvel::x11::WindowFacts;

TEST(X11Keyboard, TheFieldsWindowIsTheOneViewableWindowOfItsProcessAndTitle) {
    // The fields are the window's id, its process id (absent in one case below), its title and
    // whether it is mapped. Only claude fits what the cases ask for; notes differs in both process
    // and title.
    const WindowFacts claude{1, 42, "Claude", true};
    const WindowFacts notes{2, 43, "Notes", true};
    struct Case {
        const char* name;
        std::vector<WindowFacts> windows;
        // The id of the window to type into. It is nullopt when no window fits and also when two
        // different ones do, since a guess could send the keys to the wrong chat.
        std::optional<unsigned long> picked;
    };
    const Case cases[] = {
            {"the app's window among others", {notes, claude}, 1},
            {"no window of the process", {notes}, std::nullopt},
            {"the process's window under another title", {{3, 42, "Settings", true}}, std::nullopt},
            {"the same title in another process", {{4, 44, "Claude", true}}, std::nullopt},
            {"a window without a process id", {{5, std::nullopt, "Claude", true}}, std::nullopt},
            {"an unmapped window of the app beside the shown one", {{6, 42, "Claude", false}, claude}, 1},
            {"only an unmapped one", {{6, 42, "Claude", false}}, std::nullopt},
            {"two shown windows alike: no telling which", {claude, {7, 42, "Claude", true}}, std::nullopt},
            {"the same window listed twice", {claude, claude}, 1},
            {"a title that only begins alike", {{8, 42, "Claude - chat", true}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(corvel::x11::pickWindow(c.windows, 42, "Claude"), c.picked) << c.name;
}

// Printable Latin-1 characters are their own keysym, as é is 0xE9. Others are 0x01000000 plus the
// code point, so U+2026 gives 0x01002026. A newline is below 0x100 but is a control character, so
// it takes the second form too.
TEST(X11Keyboard, KeysymsAreLatin1OrUnicode) {
    EXPECT_EQ(corvel::x11::keysymOf(U'r'), 0x72u);
    EXPECT_EQ(corvel::x11::keysymOf(U'-'), 0x2Du);
    EXPECT_EQ(corvel::x11::keysymOf(U'é'), 0xE9u);
    EXPECT_EQ(corvel::x11::keysymOf(U'…'), 0x01002026u);
    EXPECT_EQ(corvel::x11::keysymOf(U'명'), 0x0100BA85u);
    EXPECT_EQ(corvel::x11::keysymOf(U'\n'), 0x0100000Au);
}

// Either variable alone is enough. WAYLAND_DISPLAY is cleared first so that the session type
// decides the first two checks, and the session type is cleared before the last one.
TEST(X11Keyboard, AWaylandSessionIsToldByItsDisplayOrItsSessionType) {
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("XDG_SESSION_TYPE", "x11", 1);
    EXPECT_FALSE(corvel::x11::waylandSession());
    ::setenv("XDG_SESSION_TYPE", "wayland", 1);
    EXPECT_TRUE(corvel::x11::waylandSession());
    ::unsetenv("XDG_SESSION_TYPE");
    ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
    EXPECT_TRUE(corvel::x11::waylandSession());
}

}  // namespace
