// Whole runs of the built Corvel for "codex" and "codex-owner" against a fake Codex app:
// the reply's exact bytes and the frames the app received.
#include "address_space.h"
#include "fake_codex.h"
#include "common/json_writer.h"
#include "sanitizer_build.h"

#include <gtest/gtest.h>

namespace {

using namespace codex_test;
using namespace std::chrono_literals;

// Ids go in on the command line in upper case and are expected in the frames in lower case:
// threadUpper must arrive as `conversation`, turnUpper as `turn`. Change both halves of a pair
// together.
const std::string threadUpper = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
const std::string conversation = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const std::string turnUpper = "ABCDEF01-2222-4333-8444-555555555555";
const std::string turn = "abcdef01-2222-4333-8444-555555555555";

const std::string interruptFailed =
        R"({"error":"Codex에서 중단을 확인하지 못했어요. 원래 대화를 열어 확인해 주세요."})";
const std::string notConfirmed = R"({"error":"Codex에서 설정 적용을 확인하지 못해 명령을 보류했어요."})";
const std::string declined = R"({"error":"원래 앱에서 설정 변경을 받아들이지 않아 명령을 보류했어요."})";

// Answers the one command after the handshake with the default success, changed by `change`.
FakeCodex::Script command(std::function<void(json&)> change) {
    // `change` is captured by value because the script runs on the fake's own thread, after
    // command() has returned. The handshake takes two frames and the command is the third, so rows
    // using this script expect 3 frames.
    return [change](FakePeer& p) {
        p.handshake("client-7", "owner-3");
        json request = p.read();
        json answer = FakePeer::success(request);
        if (request["method"] == "thread-follower-interrupt-turn")
            answer["result"] = {{"ok", true}, {"interruptedTurnId", request["params"]["expectedTurnId"]}};
        else
            answer["result"] = {{"applied", true}};
        change(answer);
        p.send(answer);
    };
}

struct RunCase {
    const char* name;
    std::vector<std::string> values;  // command, value 3, value 5 (thread and root are filled in)
    FakeCodex::Script script;         // empty: no app listening at all
    // Empty means that the run must report a JSON parse error; then only the fixed start of the
    // message is compared.
    std::string reply;
    // Shows how far the run got: 0 without an app, 1 after the first handshake request, 2 after
    // the owner lookup, 3 once the command was sent. A row with 2 therefore also checks that no
    // command went out.
    std::size_t frames;  // frames the app received
};

TEST(CorvelCodexRun, Replies) {
    auto keep = [](json&) {};
    // In the nesting rows the outer object counts as a level: 511 arrays inside it make 512 and
    // pass, 512 make 513 and are refused. The refused rows expect 2 frames, so the settings are
    // turned down before a command is sent.
    const std::vector<RunCase> cases = {
            {"codex confirmed",
             {"codex", turnUpper, "ignored"},
             command(keep),
             R"({"message":"Codex가 작업 중단을 확인했어요."})",
             3},
            {"codex confirmed with a goal",
             {"codex", turnUpper, ""},
             command([](json& r) { r["result"]["goalPauseError"] = ""; }),
             R"({"checkGoal":true,"message":"현재 작업을 중단했어요. 원래 대화에서 목표의 일시 정지도 확인해 주세요."})",
             3},
            {"codex not confirmed",
             {"codex", turnUpper, ""},
             command([](json& r) { r["result"]["ok"] = false; }),
             R"({"error":"선택한 실행의 중단을 확인하지 못했어요. 원래 대화를 확인해 주세요."})",
             3},
            {"codex owner gone",
             {"codex", turnUpper, ""},
             command([](json& r) {
                 // The `result` with `ok` true stays in this answer, so the row also checks that
                 // an error outweighs a result that looks like success.
                 r["resultType"] = "error";
                 r["error"] = "no-client-found";
             }),
             interruptFailed,
             3},
            {"codex handshake refused",
             {"codex", turnUpper, ""},
             [](FakePeer& p) {
                 json answer = FakePeer::success(p.read());
                 answer["resultType"] = "error";
                 p.send(answer);
             },
             interruptFailed,
             1},
            {"codex app not running", {"codex", turnUpper, ""}, {}, interruptFailed, 0},
            {"codex app speaks no JSON",
             {"codex", turnUpper, ""},
             [](FakePeer& p) {
                 p.read();
                 // The frame is complete and its prefix matches these 7 bytes; it is the JSON
                 // inside that breaks off. The run therefore reports a parse error instead of the
                 // failed-interrupt text.
                 p.sendBody("{\"type\"");
             },
             "",
             1},
            {"codex app sends text that is not UTF-8",
             {"codex", turnUpper, ""},
             [](FakePeer& p) {
                 p.read();
                 p.sendBody("{\"type\":\"\xff\"}");
             },
             "",
             1},
            {"owner probe, app sends text that is not UTF-8",
             {"codex-owner", "probe", ""},
             [](FakePeer& p) {
                 p.read();
                 // 0xC3 opens a two-byte UTF-8 character, but `p` cannot continue it. A probe
                 // answers `owned` false when there is no app, yet unreadable text from a present
                 // one has to surface as an error.
                 p.sendBody("{\"ty\xc3pe\":1");
             },
             "",
             1},
            {"codex bad frame length",
             {"codex", turnUpper, ""},
             [](FakePeer& p) {
                 p.read();
                 // A zero length fails at the framing, before there is a body to parse, so the
                 // reply is not a JSON error.
                 p.sendRaw(lengthPrefix(0));
             },
             interruptFailed,
             1},
            {"codex bare value",
             {"codex", turnUpper, ""},
             [](FakePeer& p) {
                 p.read();
                 p.sendBody("\"response\"");
             },
             R"({"error":"JSON 텍스트를 해석하지 못했어요: 최상위 값이 객체나 배열이 아니에요."})",
             1},
            {"probe", {"codex-owner", "probe", "not json"}, [](FakePeer& p) { p.handshake(); }, R"({"owned":true})", 2},
            {"probe without the app", {"codex-owner", "probe", ""}, {}, R"({"owned":false})", 0},
            {"unknown action without the app", {"codex-owner", "list", ""}, {}, R"({"owned":false})", 0},
            {"unknown action with the app",
             {"codex-owner", "list", ""},
             [](FakePeer& p) { p.handshake(); },
             R"({"error":"선택한 실행이 끝났거나 다른 작업으로 바뀌었어요."})",
             2},
            {"apply", {"codex-owner", "apply", R"({"model":"a/b","n":[1,2]})"}, command(keep), R"({"owned":true})", 3},
            {"apply declined",
             {"codex-owner", "apply", "{}"},
             command([](json& r) { r["result"]["applied"] = false; }),
             declined,
             3},
            {"apply unconfirmed",
             {"codex-owner", "apply", "{}"},
             command([](json& r) { r["result"] = json::object(); }),
             notConfirmed,
             3},
            {"apply owner gone",
             {"codex-owner", "apply", "{}"},
             command([](json& r) {
                 // For `apply` a missing owner is a normal answer, `owned` false; the interrupt
                 // row with a missing client expects an error text instead.
                 r["resultType"] = "error";
                 r["error"] = "client-not-found";
             }),
             R"({"owned":false})",
             3},
            {"apply settings nested 512 deep",
             {"codex-owner", "apply", "{\"a\":" + std::string(511, '[') + std::string(511, ']') + "}"},
             command(keep),
             R"({"owned":true})",
             3},
            {"apply settings nested 513 deep",
             {"codex-owner", "apply", "{\"a\":" + std::string(512, '[') + std::string(512, ']') + "}"},
             [](FakePeer& p) { p.handshake(); },
             "",
             2},
            {"apply settings nested deeper than the app reads",
             {"codex-owner", "apply", "{\"a\":" + std::string(60'000, '[') + std::string(60'000, ']') + "}"},
             [](FakePeer& p) { p.handshake(); },
             "",
             2},
            {"apply an array", {"codex-owner", "apply", "[1]"}, [](FakePeer& p) { p.handshake(); }, notConfirmed, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<FakeCodex> fake;
        std::optional<TempRoot> bare;
        fs::path root;
        if (c.script) {
            fake.emplace(c.script);
            root = fake->root();
        } else {
            bare.emplace();
            root = bare->path();
        }
        CorvelRun run = runCorvel({c.values[0], threadUpper, c.values[1], root.string(), c.values[2]});
        // Failures are told in the JSON reply, not in the exit status, so rows with an error reply
        // expect 0 too.
        EXPECT_EQ(run.status, 0);
        if (c.reply.empty())
            EXPECT_EQ(run.out.rfind(R"({"error":"JSON 텍스트를 해석하지 못했어요: )", 0), 0u) << run.out;
        else
            EXPECT_EQ(run.out, c.reply);
        if (!fake) continue;
        // finish() joins the fake's thread; until then that thread may still be writing the
        // results read below.
        fake->finish();
        EXPECT_EQ(fake->scriptError(), "");
        EXPECT_TRUE(fake->sawClose());
        const auto& frames = fake->received();
        // A fatal check, since the lines below index into the frames. It leaves the whole test, so
        // later rows do not run after a mismatch.
        ASSERT_EQ(frames.size(), c.frames);
        if (frames.size() < 2) continue;
        EXPECT_EQ(frames[1]["params"]["conversationId"], conversation);
        if (frames.size() < 3) continue;
        // Both ids come from the handshake answers, the client id from the first and the owner
        // from the second, so this shows that the run carried them over into its command.
        const json& sent = frames[2];
        EXPECT_EQ(sent["targetClientId"], "owner-3");
        EXPECT_EQ(sent["sourceClientId"], "client-7");
        EXPECT_EQ(sent["params"]["conversationId"], conversation);
        if (c.values[0] == "codex") {
            EXPECT_EQ(sent["method"], "thread-follower-interrupt-turn");
            EXPECT_EQ(sent["version"], 4);
            EXPECT_EQ(sent["params"]["expectedTurnId"], turn);
        } else {
            EXPECT_EQ(sent["method"], "thread-follower-update-thread-settings");
            EXPECT_EQ(sent["version"], 2);
            EXPECT_EQ(sent["params"]["threadSettings"], json::parse(c.values[2]));
        }
    }
}

TEST(CorvelCodexRun, BusyAppByteByByte) {
    // The app answers in single bytes and asks around between frames; the run still finishes.
    FakeCodex fake([](FakePeer& p) {
        // The three rounds are initialize, owner lookup and interrupt. In each one the fake first
        // asks a question of its own, which the run must answer while its request is still open.
        for (int i = 0; i < 3; ++i) {
            json request = p.read();
            p.sendPieces(frame(R"({"type":"client-discovery-request","requestId":"q)" + std::to_string(i) + R"("})"),
                         1);
            // A run that kept waiting for its own response here would send nothing, and this read
            // would throw after 20 seconds and show up in scriptError().
            json asked = p.read();
            EXPECT_EQ(asked["requestId"], "q" + std::to_string(i));
            EXPECT_EQ(asked["response"], json({{"canHandle", false}}));
            json answer = FakePeer::success(request);
            if (i == 0) answer["result"] = {{"clientId", "c"}};
            if (i == 1) answer["handledByClientId"] = "o";
            if (i == 2) answer["result"] = {{"ok", true}, {"interruptedTurnId", request["params"]["expectedTurnId"]}};
            p.sendPieces(frame(ombrel::writeJson(answer)), 1);
        }
    });
    CorvelRun run = runCorvel({"codex", threadUpper, turnUpper, fake.root().string(), ""});
    EXPECT_EQ(run.out, R"({"message":"Codex가 작업 중단을 확인했어요."})");
    fake.finish();
    EXPECT_EQ(fake.scriptError(), "");
}

// Running out of memory while a good frame is read fails the run with the out-of-memory error;
// it never drops the frame (the run would then wait out its time and answer that Codex did not
// confirm). The runs go under a rising address-space limit until one needs no more.
TEST(CorvelCodexRun, FramesUnderMemoryLimits) {
    SKIP_UNDER_ADDRESS_SANITIZER_WITH_LIMITS();
    const std::string outOfMemory = R"({"error":"메모리가 부족해 작업을 마치지 못했어요."})";
    const std::string confirmed = R"({"message":"Codex가 작업 중단을 확인했어요."})";
    // A response of a few MiB, most of it read and dropped.
    std::string bulk = R"({"log":")" + std::string(3'000'000, 'x') + R"(","items":[)";
    // Together with the 3,000,000 byte string this makes about 3.6 MB. The last comma then becomes
    // the bracket that closes the list, while the outer object stays open for the script to
    // finish.
    for (int i = 0; i < 50'000; ++i) bulk += R"({"n":)" + std::to_string(i) + "},";
    bulk.back() = ']';
    auto script = [&bulk](FakePeer& p) {
        p.handshake();
        json request = p.read();
        json answer = FakePeer::success(request);
        answer["result"] = {{"ok", true}, {"interruptedTurnId", request["params"]["expectedTurnId"]}};
        // substr(1) cuts the answer's opening brace, so its members follow `log` and `items` in
        // the same object and its closing brace ends the whole. The reader has to get through the
        // bulk before it meets them.
        p.sendBody(bulk + "," + ombrel::writeJson(answer).substr(1));
    };
    testsupport::expectOnlyAnswerOrOutOfMemory(
            [&](long kib) {
                FakeCodex fake(script);
                return testsupport::runUnderLimit(corvelPath,
                                                  {"codex", threadUpper, turnUpper, fake.root().string(), ""}, kib);
            },
            confirmed, outOfMemory, 20'000, 512);
}

TEST(CorvelCodexRun, SilentAppWaitsOutTheRealLimit) {
    // The only test that waits the real 15 s: the interrupt is never answered.
    FakeCodex fake([](FakePeer& p) {
        p.handshake();
        // The script returns without answering, but the fake goes on reading for up to 30 seconds
        // and keeps the socket open. The run must therefore give up by its own limit and not
        // because the connection closed.
        p.read();
    });
    auto started = std::chrono::steady_clock::now();
    CorvelRun run = runCorvel({"codex", threadUpper, turnUpper, fake.root().string(), ""});
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(run.out, interruptFailed);
    // One second of slack below the 15; there is no upper bound, so a slow machine does not fail
    // this check.
    EXPECT_GE(waited, 14s);
    fake.finish();
    EXPECT_EQ(fake.scriptError(), "");
}

}  // namespace
