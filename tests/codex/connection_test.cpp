// The connection against a fake Codex app on a real Unix socket: the handshake, request
// matching, the two commands and their errors, and what the app receives.
#include "fake_codex.h"
#include "common/json_writer.h"
#include "probe.h"

#include <gtest/gtest.h>

namespace {

using namespace codex_test;
using Probe = corvel::KivoOwnerConnectionProbe;
using namespace std::chrono_literals;

// Given in upper case on purpose: the connection has to put the id on the wire in lower case, as
// in `conversation`, and the whole-message comparisons below fail if it doesn't.
const auto thread = *ombrel::Uuid::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
const std::string conversation = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const std::string turn = "11111111-2222-4333-8444-555555555555";

// Parsing proves the form, and comparing with upper() proves the case, so a valid id with even one
// lower-case letter is refused. A value that is missing or not a string gives false rather than an
// exception.
bool isUpperUuid(const json& v) {
    if (!v.is_string()) return false;
    auto parsed = ombrel::Uuid::parse(v.get<std::string>());
    return parsed && parsed->upper() == v.get<std::string>();
}

// Runs `use` on a connection to a fake that plays `script`; returns the outcome of the whole
// thing, with the fake finished, and checks that every descriptor was closed.
struct Played {
    // "ok" when nothing was thrown, otherwise the kind of failure, such as "notFound"; the
    // "platform" and "command" kinds are followed by a colon and their message.
    std::string result;
    // In order of arrival: the initialize request, the owner discovery, then the command if there
    // was one. The tests index it by these positions.
    std::vector<json> received;
    bool sawClose = false;
};

// Without `use` the connection is opened and dropped at once, which is enough for tests of the
// handshake alone. The long default limit keeps a slow machine from turning an expected answer
// into a timeout.
Played play(FakeCodex::Script script, const std::function<void(corvel::KivoOwnerConnection&)>& use = {},
            std::chrono::milliseconds limit = 15s) {
    // Counted before the fake exists and again after the inner block has destroyed it, so the
    // fake's own sockets don't disturb the comparison. Creating the fake outside that block would
    // make every test report a leak.
    int before = openDescriptors();
    Played played;
    {
        FakeCodex fake(std::move(script));
        // The connection is local to this lambda and is gone when outcome() returns, whether by
        // success or by an exception. The fake can therefore see the close before finish() is
        // called and sawClose() is read.
        played.result = outcome([&] {
            auto connection = Probe::open(thread, fake.root(), limit);
            if (use) use(*connection);
        });
        fake.finish();
        // A failure inside the script happens on the fake's side and would otherwise show up only
        // as a puzzling result of the client.
        EXPECT_EQ(fake.scriptError(), "");
        played.received = fake.received();
        played.sawClose = fake.sawClose();
    }
    EXPECT_EQ(openDescriptors(), before) << "a descriptor was left open";
    return played;
}

TEST(CodexConnection, HandshakeSendsWhatTheAppExpects) {
    // Copied out inside the callback, because the connection no longer exists once play() returns.
    std::string client, owner;
    auto played = play([](FakePeer& p) { p.handshake("client-7", "owner-3"); },
                       [&](corvel::KivoOwnerConnection& c) {
                           client = Probe::client(c);
                           owner = c.owner();
                           EXPECT_EQ(c.conversation(), conversation);
                       });
    ASSERT_EQ(played.result, "ok");
    EXPECT_EQ(client, "client-7");
    EXPECT_EQ(owner, "owner-3");
    EXPECT_TRUE(played.sawClose);
    // An assertion rather than an expectation, since the elements are indexed right below.
    ASSERT_EQ(played.received.size(), 2u);

    json init = played.received[0];
    // The request id is new each time, so its form is checked and it is then erased. What remains
    // is compared as a whole, which also catches a field that was added or lost.
    EXPECT_TRUE(isUpperUuid(init["requestId"]));
    init.erase("requestId");
    EXPECT_EQ(init, json::parse(R"({"type":"request","sourceClientId":"initializing-client","version":0,
        "method":"initialize","params":{"clientType":"ombrel-kivodesk"}})"));

    // From here on the client signs with the id that the initialize answer gave it, here client-7,
    // in place of the fixed "initializing-client".
    json discovery = played.received[1];
    EXPECT_TRUE(isUpperUuid(discovery["requestId"]));
    // Answers are matched to requests by this id, so a repeated one would let a late answer to the
    // first request pass for the second.
    EXPECT_NE(discovery["requestId"], played.received[0]["requestId"]);
    discovery.erase("requestId");
    EXPECT_EQ(discovery, json::parse(R"({"type":"request","sourceClientId":"client-7","version":1,
        "method":"thread-owner-discovery","params":{"hostId":"local","conversationId":")" +
                                     conversation + R"("}})"));
}

// An empty client id is still a string and is used as it is, unlike an empty owner, which
// HandshakeAnswers expects to end in notConfirmed.
TEST(CodexConnection, EmptyClientIdIsKept) {
    auto played = play([](FakePeer& p) { p.handshake("", "owner-3"); });
    ASSERT_EQ(played.result, "ok");
    ASSERT_EQ(played.received.size(), 2u);
    EXPECT_EQ(played.received[1]["sourceClientId"], "");
}

// How the fake answers one request: it gets the default success answer to change.
using Answer = std::function<void(json& response)>;

struct HandshakeCase {
    const char* name;
    Answer initialize;  // applied to the answer of "initialize" (which has a clientId)
    Answer discovery;   // applied to the answer of "thread-owner-discovery" (which has an owner)
    std::string expected;
};

TEST(CodexConnection, HandshakeAnswers) {
    auto keep = [](json&) {};
    // Turns a success answer into an error but leaves its other fields in place, so a result that
    // is still present must not rescue it. A null code means that the "error" field is left out
    // altogether.
    auto error = [](json code) {
        return [code](json& r) {
            r["resultType"] = "error";
            if (!code.is_null()) r["error"] = code;
        };
    };
    // Three outcomes are told apart: the two codes for a missing client give notFound, any other
    // error gives declined even with no usable code, and an answer whose fields are absent or of
    // the wrong kind gives notConfirmed.
    const std::vector<HandshakeCase> cases = {
            {"no result", [](json& r) { r.erase("result"); }, keep, "notConfirmed"},
            {"result not an object", [](json& r) { r["result"] = json::array({"client-7"}); }, keep, "notConfirmed"},
            {"clientId not a string", [](json& r) { r["result"]["clientId"] = 7; }, keep, "notConfirmed"},
            {"client-not-found", error("client-not-found"), keep, "notFound"},
            {"no-client-found", keep, error("no-client-found"), "notFound"},
            {"other error code", error("busy"), keep, "declined"},
            {"error without code", keep, error(nullptr), "declined"},
            {"error code not a string", keep, error(404), "declined"},
            {"method differs", [](json& r) { r["method"] = "initialise"; }, keep, "notConfirmed"},
            {"resultType missing", [](json& r) { r.erase("resultType"); }, keep, "notConfirmed"},
            {"resultType other", keep, [](json& r) { r["resultType"] = "ok"; }, "notConfirmed"},
            {"owner empty", keep, [](json& r) { r["handledByClientId"] = ""; }, "notConfirmed"},
            {"owner missing", keep, [](json& r) { r.erase("handledByClientId"); }, "notConfirmed"},
            {"owner not a string", keep, [](json& r) { r["handledByClientId"] = 3; }, "notConfirmed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto played = play([&](FakePeer& p) {
            json request = p.read();
            json normal = FakePeer::success(request);
            normal["result"] = {{"clientId", "client-7"}};
            json answer = normal;
            c.initialize(answer);
            p.send(answer);
            // An unchanged first answer means the case is about discovery. After a changed one the
            // client gives up without a second request, and another read here would wait for a
            // frame that never comes.
            if (answer == normal) {
                request = p.read();
                answer = FakePeer::success(request);
                answer["handledByClientId"] = "owner-3";
                c.discovery(answer);
                p.send(answer);
            }
        });
        EXPECT_EQ(played.result, c.expected);
        EXPECT_TRUE(played.sawClose) << "the socket stays open after a failed handshake";
    }
}

TEST(CodexConnection, OnlyOurOwnResponseEndsTheWait) {
    auto played = play(
            [](FakePeer& p) {
                json request = p.read();
                json answer = FakePeer::success(request);
                answer["result"] = {{"clientId", "c"}};
                // Both decoys carry the client id "wrong", so accepting either would show in the
                // final check, which expects "c". This one differs in the request id, the next
                // only in its type.
                json otherId = answer;
                otherId["requestId"] = "00000000-0000-4000-8000-000000000000";
                otherId["result"]["clientId"] = "wrong";
                json notResponse = answer;
                notResponse["type"] = "event";
                notResponse["result"]["clientId"] = "wrong";
                p.send(otherId);
                p.send(notResponse);
                p.send({{"type", "broadcast"}});
                // Valid JSON that is not an object has to be skipped like the other unrelated
                // frames, not reported as an error.
                p.sendBody("[\"ignored\"]");
                // Another client asks around in the middle of the wait.
                p.send({{"type", "client-discovery-request"}, {"requestId", "ask-1"}});
                // The real answer is split up, so the client has to join the pieces of one frame
                // before parsing it.
                p.sendPieces(frame(ombrel::writeJson(answer)), 2);
                // The question was sent before the real answer, so its reply has to arrive ahead
                // of the discovery request. Swapping the two reads would make the script take one
                // for the other.
                json asked = p.read();
                EXPECT_EQ(
                        asked,
                        json::parse(
                                R"({"type":"client-discovery-response","requestId":"ask-1","response":{"canHandle":false}})"));

                request = p.read();
                answer = FakePeer::success(request);
                answer["handledByClientId"] = "o";
                p.send(answer);
            },
            [](corvel::KivoOwnerConnection& c) { EXPECT_EQ(Probe::client(c), "c"); });
    EXPECT_EQ(played.result, "ok");
}

TEST(CodexConnection, BadBodyFromTheAppIsTheParserError) {
    auto played = play([](FakePeer& p) {
        p.read();
        // The JSON breaks off after the colon. Unlike an unrelated frame, a body that can't be
        // parsed ends the connection attempt.
        p.sendBody("{\"type\":");
    });
    // Only the ten characters of "platform: " are compared, because the rest is the parser's own
    // wording.
    EXPECT_EQ(played.result.substr(0, 10), "platform: ");
    EXPECT_TRUE(played.sawClose);
}

struct CommandCase {
    const char* name;
    Answer answer;
    std::string expected;  // the reply's compact text, or the outcome
};

TEST(CodexConnection, InterruptAnswers) {
    // Replaces the whole result, so a case lists every field it wants the client to see.
    auto result = [](json value) { return [value](json& r) { r["result"] = value; }; };
    // Success needs `ok` to be the boolean true and the turn id to equal the requested one; an id
    // that ends in 6 instead of 5 is already refused. A goalPauseError counts whenever it is a
    // string, even an empty one, while null is treated as absent.
    const std::vector<CommandCase> cases = {
            {"confirmed", result({{"ok", true}, {"interruptedTurnId", turn}}),
             R"({"message":"Codex가 작업 중단을 확인했어요."})"},
            {"confirmed with a goal to check",
             result({{"ok", true}, {"interruptedTurnId", turn}, {"goalPauseError", ""}}),
             R"({"checkGoal":true,"message":"현재 작업을 중단했어요. 원래 대화에서 목표의 일시 정지도 확인해 주세요."})"},
            {"goal error not a string",
             result({{"ok", true}, {"interruptedTurnId", turn}, {"goalPauseError", nullptr}}),
             R"({"message":"Codex가 작업 중단을 확인했어요."})"},
            {"ok false", result({{"ok", false}, {"interruptedTurnId", turn}}), "command"},
            {"ok not a boolean", result({{"ok", "true"}, {"interruptedTurnId", turn}}), "command"},
            {"other turn", result({{"ok", true}, {"interruptedTurnId", "11111111-2222-4333-8444-555555555556"}}),
             "command"},
            {"turn in upper case",
             result({{"ok", true}, {"interruptedTurnId", "11111111-2222-4333-8444-55555555555A"}}), "command"},
            {"no result", [](json& r) { r.erase("result"); }, "command"},
            {"no-client-found",
             [](json& r) {
                 // A bare error with neither method nor handledByClientId. It still has to give
                 // notFound, so the error code must be looked at before those fields are required.
                 // The request id is copied into the new object before the old one is overwritten.
                 r = {{"type", "response"},
                      {"requestId", r["requestId"]},
                      {"resultType", "error"},
                      {"error", "no-client-found"}};
             },
             "notFound"},
            {"refused",
             [](json& r) {
                 r["resultType"] = "error";
                 r["error"] = "turn-not-running";
             },
             "declined"},
            {"handled by another client", [](json& r) { r["handledByClientId"] = "someone"; }, "notConfirmed"},
            {"handled by nobody", [](json& r) { r.erase("handledByClientId"); }, "notConfirmed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reply;
        auto played = play(
                [&](FakePeer& p) {
                    p.handshake("client-7", "owner-3");
                    json request = p.read();
                    // The success answer already names the owner as its handler: the confirmed
                    // cases set none themselves, and the case that erases the field expects
                    // notConfirmed.
                    json answer = FakePeer::success(request);
                    answer["result"] = {{"ok", true}, {"interruptedTurnId", turn}};
                    c.answer(answer);
                    p.send(answer);
                },
                [&](corvel::KivoOwnerConnection& conn) { reply = ombrel::writeJson(conn.interrupt(turn)); });
        // When interrupt() throws, `reply` stays empty and the outcome takes its place, so one
        // column of the table can hold both kinds of expectation.
        std::string result = played.result == "ok" ? reply : played.result;
        // Shortened to keep the table readable. Only this exact message is replaced, so a command
        // error with any other text still fails the comparison.
        if (result == "command: 선택한 실행의 중단을 확인하지 못했어요. 원래 대화를 확인해 주세요.") result = "command";
        EXPECT_EQ(result, c.expected);
        ASSERT_EQ(played.received.size(), 3u);
        // Checked in every case, since the answer must have no influence on what was sent. The
        // target is the owner learned from discovery, and the expected turn lets the app refuse if
        // another one is running.
        json sent = played.received[2];
        EXPECT_TRUE(isUpperUuid(sent["requestId"]));
        sent.erase("requestId");
        EXPECT_EQ(sent, json::parse(R"({"type":"request","sourceClientId":"client-7","version":4,
            "method":"thread-follower-interrupt-turn","targetClientId":"owner-3",
            "params":{"conversationId":")" +
                                    conversation + R"(","expectedTurnId":")" + turn + R"(","mode":"user-stop"}})"));
    }
}

TEST(CodexConnection, SettingsAnswers) {
    // Text outside ASCII, a slash, a null and a nested list show that the settings reach the app
    // with their values unchanged.
    const json settings = json::parse(R"({"model":"gpt/5","effort":"높음","nested":{"list":[1,null,true]}})");
    auto result = [](json value) { return [value](json& r) { r["result"] = value; }; };
    // A plain false is a refusal and gives declined, whereas a false `ok` of an interrupt is a
    // command error. The number 1 does not count as true; like a missing field it leaves the
    // outcome unconfirmed.
    const std::vector<CommandCase> cases = {
            {"applied", result({{"applied", true}}), "ok"},
            {"not applied", result({{"applied", false}}), "declined"},
            {"applied missing", result(json::object()), "notConfirmed"},
            {"applied not a boolean", result({{"applied", 1}}), "notConfirmed"},
            {"result not an object", result(true), "notConfirmed"},
            {"client-not-found",
             [](json& r) {
                 r["resultType"] = "error";
                 r["error"] = "client-not-found";
             },
             "notFound"},
            {"method differs", [](json& r) { r["method"] = "thread-follower-interrupt-turn"; }, "notConfirmed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto played = play(
                [&](FakePeer& p) {
                    p.handshake("client-7", "owner-3");
                    json request = p.read();
                    json answer = FakePeer::success(request);
                    answer["result"] = {{"applied", true}};
                    c.answer(answer);
                    // apply() hands nothing back to compare, so the outcome alone tells whether
                    // the change was accepted.
                    p.send(answer);
                },
                [&](corvel::KivoOwnerConnection& conn) { corvel::KivoOwnerSettings::apply(settings, conn); });
        EXPECT_EQ(played.result, c.expected);
        ASSERT_EQ(played.received.size(), 3u);
        json sent = played.received[2];
        sent.erase("requestId");
        // This command has version 2 where the interrupt has 4: the version belongs to the method,
        // not to the connection.
        EXPECT_EQ(sent, json({{"type", "request"},
                              {"sourceClientId", "client-7"},
                              {"version", 2},
                              {"method", "thread-follower-update-thread-settings"},
                              {"targetClientId", "owner-3"},
                              {"params", {{"conversationId", conversation}, {"threadSettings", settings}}}}));
    }
}

TEST(CodexConnection, EachRequestHasItsOwnTime) {
    // Each answer comes after most of the limit, together well past it: each request starts
    // its own clock.
    auto slow = play(
            [](FakePeer& p) {
                json request = p.read();
                // Two waits of 600 ms make 1200 ms, past the limit of 1000 ms, yet each fits
                // within it. A single clock for the whole handshake would fail here.
                std::this_thread::sleep_for(600ms);
                json answer = FakePeer::success(request);
                answer["result"] = {{"clientId", "c"}};
                p.send(answer);
                request = p.read();
                std::this_thread::sleep_for(600ms);
                answer = FakePeer::success(request);
                answer["handledByClientId"] = "o";
                p.send(answer);
            },
            {}, 1000ms);
    EXPECT_EQ(slow.result, "ok");

    // An owner lookup that is never answered ends with notConfirmed once its limit passes,
    // even while other frames keep arriving.
    auto silent = play(
            [](FakePeer& p) {
                json request = p.read();
                json answer = FakePeer::success(request);
                answer["result"] = {{"clientId", "c"}};
                p.send(answer);
                // The discovery request is read but left unanswered, so the limit of 300 ms runs
                // out in the second step, after a successful initialize.
                p.read();
                p.send({{"type", "broadcast"}});
                // Short against the limit of 300 ms, so the second broadcast normally arrives
                // while the client is still waiting.
                std::this_thread::sleep_for(50ms);
                try {
                    p.send({{"type", "broadcast"}});
                } catch (const std::exception&) {
                    // The client may already have given up on a loaded machine.
                }
            },
            {}, 300ms);
    EXPECT_EQ(silent.result, "notConfirmed");
    EXPECT_TRUE(silent.sawClose);
}

}  // namespace
