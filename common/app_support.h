// The user's home folder and per-application data folder ("Application Support" on the Mac).
// On Linux the data folder is the XDG config folder: $XDG_CONFIG_HOME when it holds an
// absolute path, otherwise the home folder's ".config".
#pragma once

#include <filesystem>

namespace ombrel {

// $HOME when it holds an absolute path, otherwise the home folder the user database names
// ("/" when it names none). A relative HOME is passed over as a relative XDG_CONFIG_HOME is:
// it would name a folder below whatever the current folder happens to be.
std::filesystem::path homeFolder();

std::filesystem::path applicationSupportFolder();

// The product's own folder in the data folder, the one place both programs keep files: the
// stop action's lock file, the window size, the support service's key files.
inline constexpr const char* productFolderName = "studio.ombrel.kivodesk";

}  // namespace ombrel
