// The built Corvel's "claude" check under address-space limits (`ulimit -v`): whatever the
// limit, the reply is the right verdict or the out-of-memory error, one JSON object with exit
// status 0. A line that could not be parsed for want of memory must never be passed over as if
// it were not JSON, which would make a superseded turn look running, or a running one stale.
#include "claude_root.h"
#include "process.h"
#include "sanitizer_build.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace testfix;

const std::string stale = R"({"error":"선택한 실행이 끝났거나 다른 작업으로 바뀌었어요."})";
const std::string outOfMemory = R"({"error":"메모리가 부족해 작업을 마치지 못했어요."})";

// Runs Corvel under an address-space limit in KiB (0: none).
Outcome limited(unsigned long kib, const std::vector<std::string>& values, const ClaudeRoot& root) {
    std::vector<std::string> shell = {
            "-c", (kib > 0 ? "ulimit -v " + std::to_string(kib) + " && " : "") + "exec \"$0\" \"$@\" 2>/dev/null",
            CORVEL_PATH};
    shell.insert(shell.end(), values.begin(), values.end());
    auto run = testsupport::runProgram(
            "/bin/sh", shell,
            std::vector<std::string>{"HOME=" + root.home.path().string(), "XDG_CONFIG_HOME=" + root.config.string(),
                                     "PATH=/usr/bin:/bin"});
    return {run.out, run.status};
}

// A prompt record whose text makes it about `bytes` long.
std::string bigPrompt(const std::string& uuid, std::size_t bytes) { return prompt(uuid, std::string(bytes, 'w')); }

std::string bigAnswer(std::size_t bytes) {
    return R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":")" +
           std::string(bytes, 'v') +
           R"("}],"stop_reason":"end_turn"},"uuid":"cccccccc-3333-4333-8333-333333333333",)"
           R"("timestamp":"2025-07-19T22:21:04.265Z"})"
           "\n";
}

// Tool results, enough to have the reader split its work over threads.
std::string filler(std::size_t bytes) {
    std::string line = R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","content":")" +
                       std::string(60'000, 'r') +
                       R"("}]},"uuid":"eeeeeeee-5555-4555-8555-555555555555",)"
                       R"("timestamp":"2025-07-19T22:21:01.000Z","toolUseResult":{}})"
                       "\n";
    std::string out;
    while (out.size() < bytes) out += line;
    return out;
}

TEST(MemoryLimit, VerdictIsRightOrAnError) {
    SKIP_UNDER_ADDRESS_SANITIZER_WITH_LIMITS();
    constexpr std::size_t mib = 1024 * 1024;
    struct Layout {
        const char* name;
        std::function<std::string()> transcript;
        std::string turn;
        bool running;  // the right verdict: the check passes and the stop action runs
    };
    const Layout layouts[] = {
            {"prompt A, then a 4 MiB prompt B; asked for A",
             [] { return prompt(turnA) + bigPrompt(turnB, 4 * mib - 300); }, turnA, false},
            {"prompt A, then a 4 MiB prompt B; asked for B",
             [] { return prompt(turnA) + bigPrompt(turnB, 4 * mib - 300); }, turnB, true},
            {"prompt A, then a 4 MiB answer", [] { return prompt(turnA) + bigAnswer(4 * mib - 300); }, turnA, false},
            {"a 4 MiB prompt B, then an interrupt",
             [] { return prompt(turnA) + bigPrompt(turnB, 4 * mib - 300) + interrupt(); }, turnB, false},
            {"prompt A, 24 MiB of tool results, a 4 MiB prompt B; asked for A",
             [] { return prompt(turnA) + filler(24 * mib) + bigPrompt(turnB, 4 * mib - 300); }, turnA, false},
            {"prompt A, 24 MiB of tool results, a 4 MiB prompt B; asked for B",
             [] { return prompt(turnA) + filler(24 * mib) + bigPrompt(turnB, 4 * mib - 300); }, turnB, true},
    };
    const unsigned long limits[] = {20'000, 30'000,  40'000,  50'000,  60'000,  70'000,  80'000,
                                    90'000, 100'000, 120'000, 150'000, 200'000, 400'000, 0};

    ClaudeRoot root;
    // Below some limit the program's libraries do not even load: no run of it can answer there.
    std::vector<unsigned long> usable;
    for (unsigned long kib : limits) {
        auto start = limited(kib, {"claude"}, root);
        if (start.status == 0 && start.reply == stale) usable.push_back(kib);
    }
    ASSERT_GE(usable.size(), 4u);

    for (const auto& layout : layouts) {
        writeFile(root.transcript, layout.transcript());
        bool rightAtSomeLimit = false;
        for (unsigned long kib : usable) {
            SCOPED_TRACE(std::string(layout.name) + ", ulimit -v " + (kib ? std::to_string(kib) : "unlimited"));
            auto outcome =
                    limited(kib, {"claude", session, layout.turn, root.root.string(), root.transcript.string()}, root);
            EXPECT_EQ(outcome.status, 0);
            auto reply = nlohmann::json::parse(outcome.reply, nullptr, false);
            ASSERT_TRUE(reply.is_object() && reply.size() == 1) << outcome.reply;
            if (outcome.reply == outOfMemory) {
                EXPECT_NE(kib, 0u);
                continue;
            }
            // Every answer but the stale one comes from the stop action, after the check passed.
            EXPECT_EQ(outcome.reply != stale, layout.running) << outcome.reply;
            rightAtSomeLimit = true;
        }
        EXPECT_TRUE(rightAtSomeLimit) << layout.name;
    }
}

}  // namespace
