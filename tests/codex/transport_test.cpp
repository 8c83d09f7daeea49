// The connection's own reading and writing of frames over a socket pair: a peer that closes
// early, pieces, the largest frame, deadlines, discovery requests and a peer that goes away.
#include "fake_codex.h"
#include "probe.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <thread>

namespace {

using namespace codex_test;
using corvel::KivoOwnerConnectionProbe;
using Probe = KivoOwnerConnectionProbe;
using namespace std::chrono_literals;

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

// Reads one packet while `send` writes on a thread of its own. The writer is joined also when
// the read fails (a thread left joinable would end the whole test program): the connection is
// closed first, so that a writer held up by a full socket gets its error and ends.
nlohmann::json readWhileSending(Pair& pair, const std::function<void()>& send) {
    std::thread writer([&] {
        try {
            send();
        } catch (const std::exception&) {
            // The reader gave up and closed its end.
        }
    });
    try {
        auto got = Probe::nextPacket(*pair.connection);
        writer.join();
        return got;
    } catch (...) {
        pair.connection.reset();
        writer.join();
        throw;
    }
}

struct ReadCase {
    const char* name;
    std::string bytes;     // what the peer sends before it closes
    std::string expected;  // the compact body returned, or the outcome
};

TEST(CodexFramesOverSocket, PeerThatClosesEarly) {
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

TEST(CodexFramesOverSocket, PiecesAndTheLargestFrame) {
    // One byte at a time, each piece a separate write.
    {
        Pair pair;
        auto got = readWhileSending(pair, [&] { pair.peer().sendPieces(frame(R"({"type":"yes"})"), 1); });
        EXPECT_EQ(got.dump(), R"({"type":"yes"})");
    }
    // Exactly 64 MiB is still a frame. Its time is the size's: under the sanitizers, beside the
    // rest of the suite, reading and parsing it can take longer than the usual 5 s.
    {
        Pair pair;
        Probe::setDeadline(*pair.connection, Probe::Clock::now() + 60s);
        std::string body = R"({"error":")" + std::string(67'108'864 - 12, 'x') + R"("})";
        ASSERT_EQ(body.size(), 67'108'864u);
        auto got = readWhileSending(pair, [&] { pair.peer().sendRaw(frame(body)); });
        EXPECT_EQ(got["error"].get_ref<const std::string&>().size(), body.size() - 12);
    }
}

TEST(CodexFramesOverSocket, OverlongLengthFailsBeforeTheBodyIsRead) {
    // The peer stays open and silent after the header: reading a body would wait out the deadline.
    Pair pair;
    Probe::setDeadline(*pair.connection, Probe::Clock::now() + 30s);
    pair.peer().sendRaw(lengthPrefix(0xFFFFFFFF));
    auto started = Probe::Clock::now();
    EXPECT_EQ(outcome([&] { Probe::nextPacket(*pair.connection); }), "notConfirmed");
    EXPECT_LT(Probe::Clock::now() - started, 5s);
}

TEST(CodexFramesOverSocket, ParsingEndsAtTheDeadline) {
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

TEST(CodexFramesOverSocket, DiscoveryRequestsAreAnsweredOnTheWay) {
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
    EXPECT_EQ(*peer.readBody(1s),
              R"({"requestId":"first","response":{"canHandle":false},"type":"client-discovery-response"})");
    EXPECT_EQ(*peer.readBody(1s),
              R"({"requestId":"second\/2","response":{"canHandle":false},"type":"client-discovery-response"})");
}

TEST(CodexFramesOverSocket, WriterFramesCompactJson) {
    Pair pair;
    Probe::writePacket(*pair.connection, {{"path", "a/b"}, {"n", 1}, {"text", "한글"}});
    std::string body = R"({"n":1,"path":"a\/b","text":"한글"})";
    std::string got(4 + body.size(), '\0');
    ASSERT_EQ(::read(pair.peerFd, got.data(), got.size()), static_cast<ssize_t>(got.size()));
    EXPECT_EQ(got, frame(body));
}

TEST(CodexFramesOverSocket, Deadlines) {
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

TEST(CodexFramesOverSocket, ClosedPeerGivesErrorsNotSignals) {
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
