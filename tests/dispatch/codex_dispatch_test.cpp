// Runs of the Codex commands of the built Corvel when no Codex app listens under the root.
#include "fixture.h"
#include "process.h"

namespace {

using namespace testfix;

TEST(CorvelProcess, CodexCommandsWithoutTheCodexApp) {
    TempDir root;  // holds no "ipc" folder, so no Codex app answers
    const std::string thread = "5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d";
    const std::string turn = "aaaaaaaa-1111-4111-8111-111111111111";
    const std::string r = root.path().string();
    struct Case {
        std::vector<std::string> values;
        std::string reply;
    };
    const Case cases[] = {
            {{"codex-owner", thread, "probe", r, ""}, R"({"owned":false})"},
            {{"codex-owner", thread, "apply", r, "{}"}, R"({"owned":false})"},
            // The connection comes before value 3 and value 5 are looked at.
            {{"codex-owner", thread, "apply", r, "not json"}, R"({"owned":false})"},
            {{"codex-owner", thread, "other", r, ""}, R"({"owned":false})"},
            {{"codex-owner", thread, "probe", r + "/absent", ""}, R"({"owned":false})"},
            {{"codex", thread, turn, r, "ignored"},
             R"({"error":"Codex에서 중단을 확인하지 못했어요. 원래 대화를 열어 확인해 주세요."})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.values[0] + " " + c.values[2]);
        auto outcome = corvel(c.values);
        EXPECT_EQ(outcome.reply, c.reply);
        EXPECT_EQ(outcome.status, 0);
    }
}

}  // namespace
