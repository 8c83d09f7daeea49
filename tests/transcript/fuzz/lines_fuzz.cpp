// The line reader with the turn tracker on a file that grows in fuzzer-chosen chunks, and is
// now and then cut short, replaced or grown by long runs; after every read the tracker must hold
// what a fresh tracker makes of the file's complete lines. A second tracker reads the same file
// with its reads split over threads, in stretches of a fuzzer-chosen size, and a third with its
// reads going to threads part-way, and both must hold the same.
#include "core/claude_transcript.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <unistd.h>

namespace {

const ombrel::Uuid session = *ombrel::Uuid::parse("0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9");

std::filesystem::path folder() {
    static std::filesystem::path path = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "fuzz-transcript-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        return std::filesystem::path(pattern);
    }();
    return path;
}

void write(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) std::abort();
}

void append(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) std::abort();
}

// The turns a fresh tracker (one reset, kept for its buffers) takes from the complete lines
// of `content`.
const corvel::ClaudeTranscript& expected(const std::string& content) {
    static corvel::ClaudeTranscript t(session);
    t.reset();
    std::size_t start = 0;
    for (std::size_t lf = content.find('\n'); lf != std::string::npos; lf = content.find('\n', start)) {
        if (lf > start) t.consume(std::string_view(content).substr(start, lf - start));
        start = lf + 1;
    }
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    auto file = folder() / "t.jsonl";
    std::string content;
    write(file, content);

    corvel::ClaudeTranscript tracker(session);
    corvel::ClaudeTranscript threaded(session);
    threaded.lines.split = {input.ConsumeIntegralInRange(2u, 4u), input.ConsumeIntegralInRange<std::size_t>(1, 5000),
                            0};
    // A third begins each read on the calling thread and goes to threads after a chunk or a few.
    corvel::ClaudeTranscript partWay(session);
    partWay.lines.split = threaded.lines.split;
    partWay.lines.split.least = std::numeric_limits<std::uint64_t>::max();
    partWay.lines.split.probe = input.ConsumeIntegralInRange(1u, 3u);
    partWay.lines.split.budget = {};
    for (int step = 0; step < 32 && input.remaining_bytes() > 0; ++step) {
        int op = input.ConsumeIntegralInRange(0, 15);
        if (op == 0 && !content.empty()) {
            content.resize(input.ConsumeIntegralInRange<std::size_t>(0, content.size() - 1));
            std::filesystem::resize_file(file, content.size());
        } else if (op == 1) {
            content = input.ConsumeRandomLengthString(512);
            auto other = file.string() + ".new";
            write(other, content);
            std::filesystem::rename(other, file);
        } else if (op == 2) {
            // A long run of one pattern: lines that cross the reader's chunk edges and outgrow its
            // buffer, at little cost in input.
            std::string pattern = input.ConsumeRandomLengthString(64);
            auto count = input.ConsumeIntegralInRange<std::size_t>(0, 300'000);
            if (pattern.empty() || content.size() + pattern.size() * count > (2u << 20)) continue;
            std::string chunk;
            chunk.reserve(pattern.size() * count);
            for (std::size_t i = 0; i < count; ++i) chunk += pattern;
            content += chunk;
            append(file, chunk);
        } else {
            std::string chunk = input.ConsumeRandomLengthString(4096);
            content += chunk;
            append(file, chunk);
        }
        tracker.lines.read(
                file, [&] { tracker.reset(); }, [&](std::string_view line) { tracker.consume(line); });
        threaded.read(file);
        partWay.read(file);

        const auto& fresh = expected(content);
        if (tracker.turns != fresh.turns || tracker.vscode != fresh.vscode) std::abort();
        if (threaded.turns != fresh.turns || threaded.vscode != fresh.vscode) std::abort();
        if (partWay.turns != fresh.turns || partWay.vscode != fresh.vscode) std::abort();
        if (tracker.turns.size() > corvel::ClaudeTranscript::maxTurns) std::abort();
        for (const auto& turn : tracker.turns) {
            if (turn.thread != tracker.thread() || !turn.id.starts_with(tracker.thread() + "/")) std::abort();
            if (turn.status != "running" && turn.status != "unknown" && turn.status != "stopped" &&
                turn.status != "done")
                std::abort();
        }
    }
    return 0;
}
