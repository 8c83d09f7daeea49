// The frame codec on its own: bytes fed in any pieces against the messages or the error they
// give, and messages out as bytes. Then the connection's reading and writing over a socket pair:
// pieces, discovery requests, deadlines and a peer that goes away.
#include "fake_codex.h"
#include "kivo_owner_frames.h"
#include "probe.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

namespace {

using namespace codex_test;
using corvel::KivoOwnerConnectionProbe;
using Probe = KivoOwnerConnectionProbe;
using namespace std::chrono_literals;


// The messages the codec gives for `bytes` fed as `pieces` (each a length; the rest goes last),
// each compact and followed by a space; then the error, or "more" when bytes of a frame are
// still missing.
std::string decoded(const std::string& bytes, const std::vector<std::size_t>& pieces) {
    corvel::KivoOwnerFrameReader reader;
    std::string got;
    std::string result = outcome([&] {
        std::size_t at = 0;
        auto take = [&](std::size_t count) {
            reader.feed(std::string_view(bytes).substr(at, count));
            at += count;
            while (auto message = reader.next()) got += message->dump() + " ";
        };
        for (std::size_t piece : pieces) take(piece);
        take(bytes.size() - at);
    });
    if (result.rfind("platform: ", 0) == 0) result = "platform";
    if (result == "ok") result = reader.partial() ? "more" : "";
    return got + result;
}

struct ReadCase {
    const char* name;
    std::string bytes;       // what comes from the socket
    std::string expected;    // the messages, each followed by a space, and the outcome
};

TEST(CodexFrames, ReaderTable) {
    const std::vector<ReadCase> cases = {
        {"plain object", frame(R"({"type":"x"})"), R"({"type":"x"} )"},
        {"arrays are skipped", frame("[1,2]") + frame("[]") + frame(R"({"type":1})"), R"({"type":1} )"},
        {"whitespace around the object", frame(" \n{\"type\":true}\t"), R"({"type":true} )"},
        {"members the protocol does not read are dropped",
         frame(R"({"type":"response","requestId":"R","extra":[{},{"type":1}],"result":{"ok":true,"items":[1,2]}})"),
         R"({"requestId":"R","result":{"ok":true},"type":"response"} )"},
        {"two frames", frame(R"({"a":1,"type":"a"})") + frame(R"({"type":"b"})"), R"({"type":"a"} {"type":"b"} )"},
        {"length zero", lengthPrefix(0) + frame("{}"), "notConfirmed"},
        {"length over the limit", lengthPrefix(67'108'865) + frame("{}"), "notConfirmed"},
        {"length over the limit without a body", lengthPrefix(0xFFFFFFFF), "notConfirmed"},
        {"a bad length after a message", frame("{}") + lengthPrefix(0), "{} notConfirmed"},
        {"bare number", frame("42"), "platform"},
        {"bare string", frame("\"x\""), "platform"},
        {"bare null", frame("null"), "platform"},
        {"not JSON", frame("{nope"), "platform"},
        {"not UTF-8", frame("{\"a\":\"\xff\"}"), "platform"},
        {"lone surrogate escape", frame(R"({"a":"\ud800"})"), "platform"},
        // Parts that are dropped are checked as strictly as those that are kept.
        {"512 levels of nesting", frame("{\"a\":" + std::string(511, '[') + std::string(511, ']') + "}"), "{} "},
        {"513 levels of nesting", frame("{\"a\":" + std::string(512, '[') + std::string(512, ']') + "}"), "platform"},
        {"512 levels in a member that is kept", frame("{\"result\":" + std::string(511, '[') + std::string(511, ']') + "}"),
         R"({"result":[]} )"},
        {"513 levels in a member that is kept", frame("{\"result\":" + std::string(512, '[') + std::string(512, ']') + "}"),
         "platform"},
        {"not JSON where nothing is kept", frame(R"({"a":[1,]})"), "platform"},
        {"brackets inside a string are text", frame("{\"a\\\"\":1,\"error\":\"\\\"" + std::string(600, '[') + "\"}"),
         "{\"error\":\"\\\"" + std::string(600, '[') + "\"} "},
        {"body cut short", lengthPrefix(10) + "{}", "more"},
        {"header cut short", std::string("\x05\x00", 2), "more"},
        {"a message and half a header", frame("{}") + std::string("\x05", 1), "{} more"},
        {"nothing at all", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Whole, one byte at a time, and in two pieces split at every point: the same answer.
        EXPECT_EQ(decoded(c.bytes, {}), c.expected);
        EXPECT_EQ(decoded(c.bytes, std::vector<std::size_t>(c.bytes.size(), 1)), c.expected);
        for (std::size_t split = 1; split < c.bytes.size(); ++split) {
            SCOPED_TRACE(split);
            ASSERT_EQ(decoded(c.bytes, {split}), c.expected);
        }
    }
}

TEST(CodexFrames, ReaderAsksForTheFrameUnderWayOnly) {
    corvel::KivoOwnerFrameReader reader;
    EXPECT_EQ(reader.wanted(), 4u);
    reader.feed(lengthPrefix(10).substr(0, 3));
    EXPECT_EQ(reader.wanted(), 1u);
    reader.feed(lengthPrefix(10).substr(3) + "{\"type\":");
    EXPECT_EQ(reader.wanted(), 2u);
    EXPECT_FALSE(reader.next());
    reader.feed("1}");
    EXPECT_EQ(reader.wanted(), 0u);
    EXPECT_EQ(reader.next()->dump(), R"({"type":1})");
    EXPECT_EQ(reader.wanted(), 4u);
}

TEST(CodexFrames, ReaderCheckpointEndsTheParse) {
    // The checkpoint is called during a body's parse, and what it throws ends the read.
    corvel::KivoOwnerFrameReader reader;
    std::string big = "[";
    while (big.size() < 1'000'000) big += "{},";
    big += "{}]";
    reader.feed(frame(big));
    int calls = 0;
    EXPECT_EQ(outcome([&] {
                  reader.next([&] {
                      if (++calls == 2) throw corvel::KivoOwnerError(corvel::KivoOwnerError::Case::notConfirmed);
                  });
              }),
              "notConfirmed");
    EXPECT_EQ(calls, 2);
}

struct WriteCase {
    const char* name;
    nlohmann::json object;
    std::string expected;  // the frame's body, or the outcome
};

TEST(CodexFrames, WriterTable) {
    const std::vector<WriteCase> cases = {
        {"compact, sorted, slashes escaped", {{"path", "a/b"}, {"n", 1}, {"text", "한글"}},
         R"({"n":1,"path":"a\/b","text":"한글"})"},
        {"empty object", nlohmann::json::object(), "{}"},
        // Text that cannot be written fails with the writer's own error.
        {"not UTF-8", {{"bad", "\xc3"}}, "write:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got;
        std::string result = outcome([&] { got = corvel::encodeKivoOwnerFrame(c.object); });
        if (result == "ok") EXPECT_EQ(got, frame(c.expected));
        else EXPECT_EQ(result.substr(0, c.expected.size()), c.expected);
    }
}

// The connection's own reading and writing, over a socket pair.

// A connection over one end of a socket pair; the test speaks on the other end.
struct Pair {
    Pair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
        connection = Probe::adopt(fds[0]);
        peerFd = fds[1];
        Probe::setDeadline(*connection, Probe::Clock::now() + 5s);
    }
    ~Pair() { closePeer(); }
    void closePeer() {
        if (peerFd >= 0) ::close(peerFd);
        peerFd = -1;
    }
    FakePeer peer() const { return FakePeer(peerFd); }

    std::unique_ptr<corvel::KivoOwnerConnection> connection;
    int peerFd = -1;
};

TEST(CodexFrames, PeerThatClosesEarly) {
    const std::vector<ReadCase> cases = {
        {"plain object", frame(R"({"type":"x"})"), R"({"type":"x"})"},
        {"body cut short", lengthPrefix(10) + "{}", "notConfirmed"},
        {"header cut short", std::string("\x05\x00", 2), "notConfirmed"},
        {"nothing at all", "", "notConfirmed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        pair.peer().sendRaw(c.bytes);
        pair.closePeer();
        std::string got;
        std::string result = outcome([&] { got = Probe::nextPacket(*pair.connection).dump(); });
        if (result == "ok") result = got;
        EXPECT_EQ(result, c.expected);
    }
}

TEST(CodexFrames, PiecesAndTheLargestFrame) {
    // One byte at a time, each piece a separate write.
    {
        Pair pair;
        std::thread writer([&] { pair.peer().sendPieces(frame(R"({"type":"yes"})"), 1); });
        EXPECT_EQ(Probe::nextPacket(*pair.connection).dump(), R"({"type":"yes"})");
        writer.join();
    }
    // Exactly 64 MiB is still a frame.
    {
        Pair pair;
        std::string body = R"({"error":")" + std::string(67'108'864 - 12, 'x') + R"("})";
        ASSERT_EQ(body.size(), 67'108'864u);
        std::thread writer([&] { pair.peer().sendRaw(frame(body)); });
        auto got = Probe::nextPacket(*pair.connection);
        writer.join();
        EXPECT_EQ(got["error"].get_ref<const std::string&>().size(), body.size() - 12);
    }
}

TEST(CodexFrames, OverlongLengthFailsBeforeTheBodyIsRead) {
    // The peer stays open and silent after the header: reading a body would wait out the deadline.
    Pair pair;
    Probe::setDeadline(*pair.connection, Probe::Clock::now() + 30s);
    pair.peer().sendRaw(lengthPrefix(0xFFFFFFFF));
    auto started = Probe::Clock::now();
    EXPECT_EQ(outcome([&] { Probe::nextPacket(*pair.connection); }), "notConfirmed");
    EXPECT_LT(Probe::Clock::now() - started, 5s);
}

TEST(CodexFrames, ParsingEndsAtTheDeadline) {
    // Large frames that arrive in time but take long to parse: the request's time runs out
    // during the parse, not only in the waits. Parsed whole, five such frames take seconds.
    Pair pair;
    std::string big = "[";
    while (big.size() < 67'108'864 - 3) big += "{},";
    big += "{}]";
    ASSERT_EQ(big.size(), 67'108'864u);
    std::thread writer([&] {
        try {
            for (int i = 0; i < 5; ++i) pair.peer().sendRaw(frame(big));
            pair.peer().send({{"type", "response"}});
        } catch (const std::exception&) {
            // The reader gave up and closed its end.
        }
    });
    auto started = Probe::Clock::now();
    Probe::setDeadline(*pair.connection, started + 300ms);
    EXPECT_EQ(outcome([&] { Probe::nextPacket(*pair.connection); }), "notConfirmed");
    EXPECT_LT(Probe::Clock::now() - started, 3s);
    pair.connection.reset();
    writer.join();
}

TEST(CodexFrames, DiscoveryRequestsAreAnsweredOnTheWay) {
    Pair pair;
    auto peer = pair.peer();
    peer.send({{"type", "client-discovery-request"}, {"requestId", "first"}, {"request", {{"method", "x"}}}});
    peer.send({{"type", "client-discovery-request"}, {"requestId", "second/2"}});
    peer.send({{"type", "client-discovery-request"}, {"requestId", 7}});
    peer.send({{"type", "response"}, {"requestId", "mine"}});

    // A discovery request without a string id is not ours to answer: it comes back.
    EXPECT_EQ(Probe::nextPacket(*pair.connection)["requestId"], 7);
    EXPECT_EQ(Probe::nextPacket(*pair.connection)["requestId"], "mine");

    // Both answers went out, each with its own id, in the exact compact form.
    EXPECT_EQ(*peer.readBody(1s), R"({"requestId":"first","response":{"canHandle":false},"type":"client-discovery-response"})");
    EXPECT_EQ(*peer.readBody(1s), R"({"requestId":"second\/2","response":{"canHandle":false},"type":"client-discovery-response"})");
}

TEST(CodexFrames, WriterFramesCompactJson) {
    Pair pair;
    Probe::writePacket(*pair.connection, {{"path", "a/b"}, {"n", 1}, {"text", "한글"}});
    std::string body = R"({"n":1,"path":"a\/b","text":"한글"})";
    std::string got(4 + body.size(), '\0');
    ASSERT_EQ(::read(pair.peerFd, got.data(), got.size()), static_cast<ssize_t>(got.size()));
    EXPECT_EQ(got, frame(body));
}

TEST(CodexFrames, Deadlines) {
    // A silent peer: the read gives up when the deadline passes.
    {
        Pair pair;
        Probe::setDeadline(*pair.connection, Probe::Clock::now() + 150ms);
        EXPECT_EQ(outcome([&] { Probe::readBytes(*pair.connection, 1); }), "notConfirmed");
    }
    // A deadline already passed (or under 1 ms away) fails even with the bytes waiting.
    for (auto left : {-1s, 0s}) {
        Pair pair;
        pair.peer().sendRaw(frame("{}"));
        Probe::setDeadline(*pair.connection, Probe::Clock::now() + left);
        EXPECT_EQ(outcome([&] { Probe::readBytes(*pair.connection, 1); }), "notConfirmed");
    }
    // Pieces that keep coming are read to the end while time is left.
    {
        Pair pair;
        Probe::setDeadline(*pair.connection, Probe::Clock::now() + 5s);
        std::thread writer([&] { pair.peer().sendPieces("abcdefgh", 3); });
        EXPECT_EQ(Probe::readBytes(*pair.connection, 8), "abcdefgh");
        writer.join();
    }
}

TEST(CodexFrames, ClosedPeerGivesErrorsNotSignals) {
    // The default SIGPIPE action would end this test process.
    struct sigaction current {};
    ::sigaction(SIGPIPE, nullptr, &current);
    ASSERT_EQ(current.sa_handler, SIG_DFL);

    Pair pair;
    pair.closePeer();
    EXPECT_EQ(outcome([&] { Probe::nextPacket(*pair.connection); }), "notConfirmed");
    EXPECT_EQ(outcome([&] { Probe::writePacket(*pair.connection, {{"type", "request"}}); }), "notConfirmed");
}

}  // namespace
