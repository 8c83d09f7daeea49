// Lower case for comparing with fixed texts that are ASCII.
#pragma once

#include <string>

namespace corvel {

// `text` with its ASCII letters in lower case and every other byte as it was. The texts it is
// compared with are ASCII (UUIDs, file names, labels) or Korean, which has no case, so folding
// ASCII letters finds exactly the texts that full Unicode lower-casing does.
inline std::string lowerASCII(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace corvel
