// Page strings as the app reads them.
//
// A page string is UTF-16 and may hold a lone surrogate (a string cut inside
// an emoji with slice(), say).  The web view's direct conversion to UTF-8 stops
// at the first such code unit and drops the rest silently, so the app reads
// page values through their JSON text instead (the web view's JSON.stringify,
// which writes a lone surrogate as an escape) and turns every lone surrogate
// into U+FFFD: the text arrives whole, with one replacement character where
// the page's string was broken.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kivo {

// The UTF-8 text of one JSON string literal ("...", escapes allowed), with
// U+FFFD for each escaped lone surrogate; absent when `json` is not exactly one
// string literal.  Bytes outside escapes are taken as they are.
std::optional<std::string> jsonStringText(std::string_view json);

// JSON text with each escaped lone surrogate written as \ufffd, so that a
// strict parser (which refuses them) takes the value.  Everything else is kept.
std::string withoutLoneSurrogates(std::string_view json);

}  // namespace kivo
