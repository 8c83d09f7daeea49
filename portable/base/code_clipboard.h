// "copyCode": the page hands over a piece of code as text; it goes to the
// clipboard as plain text.  Under "--qa-mode" a private pasteboard of the
// process is used, checked by reading it back, and released afterwards.
#pragma once

#include "base/kivo_service_hooks.h"
#include "base/page_address.h"

#include <memory>
#include <optional>
#include <string>

namespace kivo {

class Pasteboard {
public:
    virtual ~Pasteboard() = default;
    // Clears the contents and writes `text` as plain text; false when that fails.
    virtual bool writeText(const std::string& text) = 0;
    virtual std::optional<std::string> readText() = 0;
};

// A pasteboard that lives in this process only, released when destroyed.
class PrivatePasteboard final : public Pasteboard {
public:
    bool writeText(const std::string& text) override {
        text_ = text;
        return true;
    }
    std::optional<std::string> readText() override { return text_; }

private:
    std::optional<std::string> text_;
};

// Runs one "copyCode" message.  `body` is absent when it is not text.  Returns
// the error text for the page, or nothing when the page gets the result true.
std::optional<std::string> copyCode(const MessageFrame& frame, const std::optional<std::string>& body, bool qaMode,
                                    Pasteboard& general);

}  // namespace kivo
