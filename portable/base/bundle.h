// Where the app's own files are: the bundle layout is kept on Linux, so the
// executable sits in KivoPortable.app/Contents/MacOS and its resources in
// KivoPortable.app/Contents/Resources.
#pragma once

#include <filesystem>

namespace kivo {

// Contents/ of the bundle the executable belongs to.
std::filesystem::path bundleContents();

// Contents/Resources of the running bundle.  Throws std::runtime_error when the
// bundle has no resource folder.
std::filesystem::path resourcesFolder();

}  // namespace kivo
