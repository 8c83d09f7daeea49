// The frame report: how the web process extension (gtk/extension) tells the
// window which frame sent a script message, and how the window reads it back.
// Both sides use this one unit, so the two cannot drift apart; it needs neither
// GTK nor WebKit, and the extension links it into the web process.
//
// The report is "1" or "0" for the main frame, then the frame's URL as its
// byte length, ":" and the URL, or "-" when the frame has none: the main frame
// at ombrel://atelier/index.html reports "127:ombrel://atelier/index.html", a
// sub-frame without a URL "0-".  The page's body follows the report unmarked.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kivo {

// The page's three script message handlers; the window registers them and the extension
// wraps their postMessage, so both take the names from here.
inline constexpr const char* workerHandlerName = "portableKivo";
inline constexpr const char* clipboardHandlerName = "copyCode";
inline constexpr const char* serviceHandlerName = "kivoService";
inline constexpr const char* scriptHandlerNames[] = {workerHandlerName, clipboardHandlerName, serviceHandlerName};

// The frame that sent a script message, as the web process reported it.
struct MessageFrame {
    bool mainFrame = false;
    std::optional<std::string> uri;  // the frame's URL; absent when unknown
};

// The report of a frame; `uri` is null when the frame has none.
std::string frameReport(bool mainFrame, const char* uri);

// Reads a report at the start of `text`.  Returns the number of bytes it took,
// or 0 (and leaves `frame` as it was) when `text` does not start with one.
std::size_t readFrameReport(std::string_view text, MessageFrame& frame);

// The two shapes in which the extension sends a message (post_message.js), read
// back with the secret the app gave it; a message in neither shape did not come
// through the extension, and its frame is unknown.
//
// A text body: the secret, the report and the body in a row.
struct ReportedText {
    MessageFrame frame;
    std::string body;
};
std::optional<ReportedText> readReportedText(std::string_view text, std::string_view secret);
// Any other body: an object whose "k" is the secret and whose "f" is one whole report.
std::optional<MessageFrame> readReportedFields(const std::optional<std::string>& k, const std::optional<std::string>& f,
                                               std::string_view secret);

}  // namespace kivo
