// The bundle identifier of an app bundle folder, from "Contents/Info.plist".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kivo {

// "CFBundleIdentifier" of the bundle's XML property list; absent when the folder has no
// readable Info.plist or the list names no identifier.
std::optional<std::string> bundleIdentifier(const std::filesystem::path& bundle);

// The same for the text of an XML property list.
std::optional<std::string> plistBundleIdentifier(std::string_view plist);

}  // namespace kivo
