// libFuzzer target: URL texts from other apps' accessibility trees never crash the parser, and
// what parses splits into parts without reading past the text.
#include "url.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto url = corvel::parseUrl(std::string_view(reinterpret_cast<const char*>(data), size));
    if (url) {
        (void)url->lastPathComponent();
        (void)url->queryItems();
    }
    return 0;
}
