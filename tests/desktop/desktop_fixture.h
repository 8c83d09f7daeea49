// Shared pieces of the desktop tests: a private data folder and the usual Claude desktop.
#pragma once

#include "test_files.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace corvel::testing {

using testsupport::TempFolder;

inline constexpr const char* chatID = "local_0b7c2f9e-5d1a-4e6b-9c3f-2a8d7e6f5b4c";
inline constexpr const char* claudeLocation = "/opt/Claude/claude-desktop.desktop";
inline constexpr const char* claudeBundle = "com.anthropic.claudefordesktop";

// The chat page as the Claude desktop app shows it: a web area with the prompt field in a box
// and the stop button beside the box.
nlohmann::json chatPage(const std::string& id = chatID);
// The app with that page in a window that the deep link focuses; another window has focus first.
nlohmann::json claudeDesktop(const nlohmann::json& page = chatPage());

}  // namespace corvel::testing
