// The reload action: runs "/reload-plugins" in an idle Claude Code chat, in VS Code or the Claude
// desktop app, through the accessibility layer.
#pragma once

#include <filesystem>
#include <string>

namespace corvel {

struct Desktop;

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
