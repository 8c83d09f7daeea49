// The display's clipboard as the code clipboard's pasteboard: what the page's
// "copyCode" message copies goes there.
#pragma once

#include "base/code_clipboard.h"

namespace kivo {

class DisplayClipboard final : public Pasteboard {
public:
    bool writeText(const std::string& text) override;
    std::optional<std::string> readText() override { return std::nullopt; }
};

}  // namespace kivo
