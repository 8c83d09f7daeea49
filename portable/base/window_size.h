// The window's first content size, and the size kept between starts.
#pragma once

#include <filesystem>
#include <optional>

namespace kivo {

struct Size {
    int width = 0;
    int height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

inline constexpr Size minimumContentSize{760, 570};

// From the main screen's visible area (absent without a screen): the width and
// the height less 34, each capped at 1320 × 820; 1320 × 816 without a screen.
Size contentSize(std::optional<Size> visibleFrame);

// The window size saved under `name` (the frame autosave name) in `folder`.
std::optional<Size> loadWindowSize(const std::filesystem::path& folder, const std::string& name);
// Saves it atomically; failures are ignored (the size is only a convenience).
void saveWindowSize(const std::filesystem::path& folder, const std::string& name, Size size);

}  // namespace kivo
