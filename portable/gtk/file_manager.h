// The user's file manager and default applications, as the window app reaches them.
#pragma once

#include <filesystem>
#include <string>

namespace kivo {

// Opens a URI with the user's default application for it, without waiting.
void openWithDefaultApp(const std::string& uri);

// Whether a reveal waits for the file manager's answer.
enum class RevealWait { no, yes };

// Shows `item` selected in the file manager (org.freedesktop.FileManager1), or opens
// `fallback` with the default application where no file manager answers.  A reveal from
// the page must not stall the window, so it does not wait; one made as the app ends
// waits, or the process would be gone before the answer came.
void revealInFileManager(const std::filesystem::path& item, const std::filesystem::path& fallback, RevealWait wait);

}  // namespace kivo
