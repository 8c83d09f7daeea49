// The prompt cleaners on arbitrary text: no crash, and the editor cleaner only ever removes
// a leading part of its text.
#include "core/claude_transcript.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    auto editor = corvel::ClaudeTranscript::editorInstruction(text);
    if (!text.ends_with(editor)) std::abort();

    if (auto artifact = corvel::ClaudeTranscript::artifactInstruction(text)) {
        if (artifact->size() > text.size() + 32) std::abort();  // the note is the only text it adds
    }

    auto record = nlohmann::json::parse(text, nullptr, false);
    if (!record.is_discarded()) (void)corvel::ClaudeTranscript::isCompactSummary(record);
    return 0;
}
