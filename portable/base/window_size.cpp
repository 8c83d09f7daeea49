#include "base/window_size.h"

#include "common/regular_file.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <system_error>
#include <unistd.h>

namespace kivo {

Size contentSize(std::optional<Size> visibleFrame) {
    Size available = visibleFrame ? Size{visibleFrame->width, visibleFrame->height - 34} : Size{1320, 816};
    return {std::min(available.width, 1320), std::min(available.height, 820)};
}

static std::filesystem::path sizeFile(const std::filesystem::path& folder, const std::string& name) {
    return folder / (name + ".window.json");
}

std::optional<Size> loadWindowSize(const std::filesystem::path& folder, const std::string& name) {
    // Read at start on the main thread: a FIFO or a device put there must not
    // hold the window back, and the few bytes of a size need no more than this.
    std::string text;
    try {
        text = ombrel::readRegularFile(sizeFile(folder, name), 65536);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_object() || !value.contains("width") || !value.contains("height") ||
        !value["width"].is_number_integer() || !value["height"].is_number_integer())
        return std::nullopt;
    Size size{value["width"].get<int>(), value["height"].get<int>()};
    if (size.width < minimumContentSize.width || size.height < minimumContentSize.height || size.width > 100000 ||
        size.height > 100000)
        return std::nullopt;
    return size;
}

void saveWindowSize(const std::filesystem::path& folder, const std::string& name, Size size) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    auto target = sizeFile(folder, name);
    auto temporary = target;
    temporary += ".tmp" + std::to_string(::getpid());
    // A fresh file of our own: whatever was left at the temporary name (a FIFO
    // would stall the writer) goes first, and a link there is not followed.
    std::filesystem::remove(temporary, error);
    std::string text = nlohmann::json{{"width", size.width}, {"height", size.height}}.dump() + "\n";
    try {
        if (!ombrel::writeNewFile(temporary, text)) return;
    } catch (const std::system_error&) {
        return;  // the size is not kept this time; the half-written file is gone
    }
    std::filesystem::rename(temporary, target, error);
    if (error) std::filesystem::remove(temporary, error);
}

}  // namespace kivo
