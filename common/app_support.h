// The user's per-application data folder ("Application Support" on the Mac).
// On Linux this is the XDG config folder: $XDG_CONFIG_HOME when it holds an
// absolute path, otherwise $HOME/.config, with the home folder taken from the
// user database when HOME is unset or empty.
#pragma once

#include <filesystem>

namespace ombrel {

std::filesystem::path applicationSupportFolder();

}  // namespace ombrel
