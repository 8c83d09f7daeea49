// The actions that drive the Claude desktop app and VS Code through the accessibility layer.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace corvel {

struct Desktop;

struct ClaudeDesktopInput {
    // Opens the desktop chat `localID`, finds its stop button, asks `stillRunning` once more
    // and presses. Returns the confirmation text; throws CommandError, PlatformError or what
    // `stillRunning` throws.
    static std::string stop(const std::string& localID, const std::function<bool()>& stillRunning,
                            Desktop& desktop);
};

class ClaudeReload {
public:
    ClaudeReload(std::filesystem::path root, std::string session, std::string host, int pid)
        : root_(std::move(root)), session_(std::move(session)), host_(std::move(host)), pid_(pid) {}
    // True only when the reload entry's press was accepted; never throws.
    bool run(Desktop& desktop);

private:
    std::filesystem::path root_;
    std::string session_;  // lower-case session UUID text
    std::string host_;
    int pid_;
};

}  // namespace corvel
