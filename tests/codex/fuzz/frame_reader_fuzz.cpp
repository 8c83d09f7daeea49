// Fuzz target for the Codex frame reader. The input is a list of pieces, each one byte k
// followed by k % 64 + 1 bytes; the reader is fed the pieces one at a time and gives up its
// messages after each, until it fails or the pieces run out. Every failure must be one of the
// reader's own errors: anything else (another exception, a crash, a sanitizer report) is a
// finding, and so is an error text that cannot go into a reply, a message that is not an
// object, or an answer that differs from the one for the same bytes fed whole.
#include "core/errors.h"
#include "common/json_writer.h"
#include "control/kivo_owner.h"
#include "control/kivo_owner_frames.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

// The messages, compact and one a line, and how the reading ended.
std::string decoded(const std::vector<std::string>& pieces) {
    corvel::KivoOwnerFrameReader reader;
    std::string got;
    try {
        for (const auto& piece : pieces) {
            reader.feed(piece);
            while (auto message = reader.next()) {
                if (!message->is_object()) __builtin_trap();
                got += message->dump() + "\n";
            }
        }
        got += reader.partial() ? "more" : "end";
    } catch (const corvel::KivoOwnerError& e) {
        if (e.kind() != corvel::KivoOwnerError::Case::notConfirmed) __builtin_trap();
        got += e.what();
    } catch (const corvel::PlatformError& e) {
        // A body that is not JSON, or a bare value. Its text ends up in the reply.
        try {
            (void)ombrel::writeJson(nlohmann::json{{"error", e.errorDescription()}});
        } catch (const ombrel::JsonWriteError&) {
            __builtin_trap();
        }
        got += "platform: " + e.errorDescription();
    }
    return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> pieces;
    std::string whole;
    for (std::size_t at = 0; at < size;) {
        std::size_t length = data[at++] % 64 + 1;
        if (length > size - at) length = size - at;
        if (length == 0) break;
        pieces.emplace_back(reinterpret_cast<const char*>(data + at), length);
        whole += pieces.back();
        at += length;
    }
    if (decoded(pieces) != decoded({whole})) __builtin_trap();
    return 0;
}
