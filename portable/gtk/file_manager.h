// The user's file manager and default applications, as the window app reaches them.
#pragma once

#include <string>

namespace kivo {

// Opens a URI with the user's default application for it, without waiting.
void openWithDefaultApp(const std::string& uri);

void openFolder(const std::string& path);

}  // namespace kivo
