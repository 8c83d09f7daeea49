// libFuzzer target: URL texts from other apps' accessibility trees never crash the parser, and
// what parses splits into parts without reading past the text.
#include "platform/url.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (auto url : {corvel::parseUrl(text), corvel::splitReportedUrl(text)}) {
        if (url) {
            (void)url->lastPathComponent();
            (void)url->queryItems();
        }
    }
    return 0;
}
