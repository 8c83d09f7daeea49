// A private desktop for the tests: a temporary XDG data folder in which the test chat app is
// the desktop entry of the Claude desktop app and the handler of its "claude:" deep link.
// Runs inside session.sh (a virtual display, a D-Bus session and the accessibility bus).
#pragma once

#include "test_files.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <unistd.h>

namespace corvel::testing {

struct DesktopFolder {
    // In /tmp itself: the desktop entry's Exec line names the app by a path without quotes.
    std::shared_ptr<testsupport::TempFolder> temp;  // removed with the last copy
    std::filesystem::path root;
    std::filesystem::path entry;   // the desktop entry's file
    std::filesystem::path record;  // one line per press: "stop <id>" or "reload <id>"
    std::filesystem::path ready;   // the chat id on screen once its page has loaded

    // `page` is "stop" or "reload"; `pin`, when not empty, is the chat the app always shows.
    static DesktopFolder make(const std::string& page, const std::string& pin = "") {
        DesktopFolder folder;
        folder.temp = std::make_shared<testsupport::TempFolder>("corvel-atspi", "/tmp");
        folder.root = folder.temp->path();
        auto applications = folder.root / "data" / "applications";
        std::filesystem::create_directories(applications);
        folder.entry = applications / "claude-desktop.desktop";
        folder.record = folder.root / "pressed";
        folder.ready = folder.root / "ready";
        // A copy of its own, so that tests running side by side never see each other's app.
        const char* built = std::getenv("CHAT_APP");
        auto app = folder.root / "chat_app";
        std::filesystem::copy_file(built ? built : "chat_app", app);
        std::ofstream out(folder.entry);
        out << "[Desktop Entry]\nType=Application\nName=Claude\n"
            << "Exec=" << app.string() << " --record " << folder.record.string() << " --ready " << folder.ready.string()
            << " --page " << page << (pin.empty() ? "" : " --pin " + pin) << " %u\n"
            << "MimeType=x-scheme-handler/claude;\n";
        out.close();
        // Read by GIO at its first lookup, so set before any.
        ::setenv("XDG_DATA_HOME", (folder.root / "data").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (folder.root / "none").c_str(), 1);
        return folder;
    }

    static std::string read(const std::filesystem::path& file) { return testsupport::readFile(file); }

    // Waits until `file` exists (and holds `text`, when given), for at most `seconds`.
    static bool waitFor(const std::filesystem::path& file, const std::string& text = "", double seconds = 20) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            if (std::filesystem::exists(file) && (text.empty() || read(file).find(text) != std::string::npos))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
};

}  // namespace corvel::testing
