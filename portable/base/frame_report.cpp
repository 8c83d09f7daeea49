/*
 * Writes down which frame sent a message and takes that report off the front of the message again.
 * The URL's length stands before it, so colons or digits inside the URL cannot be mistaken for its
 * end, and the body can follow directly. The two message readers compare the secret before they
 * parse a report.
 */
#include "base/frame_report.h"

#include <cstring>

namespace kivo {

std::string frameReport(bool mainFrame, const char* uri) {
    std::string report(mainFrame ? "1" : "0");
    if (uri)
        report += std::to_string(std::strlen(uri)) + ":" + uri;
    else
        report += "-";
    return report;
}

std::size_t readFrameReport(std::string_view text, MessageFrame& frame) {
    if (text.empty() || (text[0] != '0' && text[0] != '1')) return 0;
    bool main = text[0] == '1';
    if (text.size() > 1 && text[1] == '-') {
        frame = {main, std::nullopt};
        return 2;
    }
    // At most 11 digits of length: no URL is that long, and the sum below cannot overflow.
    std::size_t colon = text.find(':', 1);
    // A colon at 1 means there are no digits at all, as in "1:".
    if (colon == std::string_view::npos || colon == 1 || colon > 12) return 0;
    std::size_t length = 0;
    for (char c : text.substr(1, colon - 1)) {
        if (c < '0' || c > '9') return 0;
        length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    // The colon lies inside `text`, so this subtraction cannot wrap. "15:abcde" has its colon at 2
    // and 5 bytes after it, and the whole report takes 8.
    if (text.size() - colon - 1 < length) return 0;
    frame = {main, std::string(text.substr(colon + 1, length))};
    return colon + 1 + length;
}

std::optional<ReportedText> readReportedText(std::string_view text, std::string_view secret) {
    if (!text.starts_with(secret)) return std::nullopt;
    text.remove_prefix(secret.size());
    ReportedText message;
    std::size_t report = readFrameReport(text, message.frame);
    if (report == 0) return std::nullopt;
    // When the report ends the text, this is an empty body, which is still a valid message.
    message.body = std::string(text.substr(report));
    return message;
}

std::optional<MessageFrame> readReportedFields(const std::optional<std::string>& k, const std::optional<std::string>& f,
                                               std::string_view secret) {
    // The report is the whole of "f"; an empty "f" holds none (and reads 0 bytes).
    MessageFrame frame;
    // Comparing with the full size refuses bytes after the report: "0-x" reads 2 of 3.
    if (!k || *k != secret || !f || f->empty() || readFrameReport(*f, frame) != f->size()) return std::nullopt;
    return frame;
}

}  // namespace kivo
