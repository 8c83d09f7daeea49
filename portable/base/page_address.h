// Where the page lives: the app's own URL scheme and host, under which the page files are
// served (kivo_files.h), and the index page, the one frame whose messages are taken.
#pragma once

namespace kivo {

inline constexpr const char* pageScheme = "ombrel";
inline constexpr const char* pageHost = "atelier";
inline constexpr const char* indexPage = "ombrel://atelier/index.html";

}  // namespace kivo
