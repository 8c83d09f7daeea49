/*
 * Copies code sent by the page to a clipboard, provided the message came from the main frame at
 * exactly the index page's address; a frame with an unknown URL is refused.
 */
#include "base/code_clipboard.h"

namespace kivo {

std::optional<std::string> copyCode(const MessageFrame& frame, const std::optional<std::string>& body, bool qaMode,
                                    Pasteboard& general) {
    if (!frame.mainFrame || !frame.uri || *frame.uri != indexPage || !body || body->empty())
        return std::string("복사할 코드를 확인해 주세요.");
    std::unique_ptr<Pasteboard> unique;
    Pasteboard* board = &general;
    if (qaMode) {
        // From here on `general` is out of play, so a QA run leaves it unchanged.
        unique = std::make_unique<PrivatePasteboard>();
        board = unique.get();
    }
    if (!board->writeText(*body)) return std::string("코드를 복사하지 못했어요.");
    if (qaMode) {
        auto back = board->readText();
        if (!back || *back != *body) return std::string("코드를 복사하지 못했어요.");
    }
    return std::nullopt;  // `unique`, if any, is released here
}

}  // namespace kivo
