// The stop action: presses the stop button of a Claude desktop chat through the accessibility layer.
#pragma once

#include <functional>
#include <string>

namespace corvel {

struct Desktop;

struct ClaudeDesktopInput {
    // Opens the desktop chat `localID`, finds its stop button, asks `stillRunning` once more
    // and presses. Returns the confirmation text; throws CommandError, PlatformError or what
    // `stillRunning` throws.
    static std::string stop(const std::string& localID, const std::function<bool()>& stillRunning, Desktop& desktop);
};

}  // namespace corvel
