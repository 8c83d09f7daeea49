/*
 * Picks a window's content size from the screen and keeps the last size in one small JSON file per
 * window name. Loading treats a missing, malformed or out-of-range file as no saved size, and
 * saving gives up silently on errors, so callers need a default.
 */
#include "window_size.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>
#include <unistd.h>

namespace kivo {

Size contentSize(std::optional<Size> visibleFrame)
{
    // A 1440x900 frame leaves 1440x866 and is capped to 1320x820; a 1280x800 frame gives 1280x766.
    Size available = visibleFrame ? Size{visibleFrame->width, visibleFrame->height - 34} : Size{1320, 816};
    return {std::min(available.width, 1320), std::min(available.height, 820)};
}

static std::filesystem::path sizeFile(const std::filesystem::path& folder, const std::string& name)
{
    return folder / (name + ".window.json");
}

std::optional<Size> loadWindowSize(const std::filesystem::path& folder, const std::string& name)
{
    std::ifstream in(sizeFile(folder, name));
    if (!in)
        return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions off, bad JSON yields a discarded value, which is not an object and fails the
    // next test.
    auto value = nlohmann::json::parse(text.str(), nullptr, false);
    if (!value.is_object() || !value.contains("width") || !value.contains("height") ||
        !value["width"].is_number_integer() || !value["height"].is_number_integer())
        return std::nullopt;
    Size size{value["width"].get<int>(), value["height"].get<int>()};
    if (size.width < minimumContentSize.width || size.height < minimumContentSize.height || size.width > 100000 ||
        size.height > 100000)
        return std::nullopt;
    return size;
}

void saveWindowSize(const std::filesystem::path& folder, const std::string& name, Size size)
{
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    auto target = sizeFile(folder, name);
    auto temporary = target;
    // Written beside the target so the rename replaces it in one step; the process id keeps two
    // running instances off the same temporary file.
    temporary += ".tmp" + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::trunc);
        if (!out)
            return;
        out << nlohmann::json{{"width", size.width}, {"height", size.height}}.dump() << '\n';
        if (!out.flush())
            return;
    }
    std::filesystem::rename(temporary, target, error);
    if (error)
        std::filesystem::remove(temporary, error);
}

}  // namespace kivo
