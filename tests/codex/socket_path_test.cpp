// Finding and connecting the Codex app's socket: the direct path and its length limit,
// the alias folder under /tmp for long roots, nobody listening, and a peer of another user.
#include "fake_codex.h"
#include "common/hex.h"
#include "probe.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace {

using namespace codex_test;
using Probe = corvel::KivoOwnerConnectionProbe;

std::string sha256Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
    return ombrel::lowerHex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// The Codex app's alias for a long root: /tmp/codex-ipc-<uid>/<sha256 of the real ipc folder>,
// made here as a link to `target`. Removes what it made.
class Alias {
public:
    Alias(const fs::path& root, const fs::path& target, bool asFolder = false) {
        folder_ = "/tmp/codex-ipc-" + std::to_string(::getuid());
        path_ = folder_ / sha256Hex(fs::canonical(root / "ipc").string());
        // Other test processes may add or remove the shared folder at the same time.
        for (int attempt = 0; attempt < 20; ++attempt) {
            if (::mkdir(folder_.c_str(), 0700) == 0) createdFolder_ = true;
            int rc = asFolder ? ::mkdir(path_.c_str(), 0700) : ::symlink(target.c_str(), path_.c_str());
            if (rc == 0) return;
            if (errno != ENOENT) break;
        }
        throw std::runtime_error("cannot make the alias " + path_.string() + ": " + std::strerror(errno));
    }
    ~Alias() {
        std::error_code ec;
        fs::remove(path_, ec);
        if (createdFolder_) ::rmdir(folder_.c_str());  // only when nobody else put anything there
    }
    const fs::path& path() const { return path_; }

private:
    fs::path folder_, path_;
    bool createdFolder_ = false;
};

// A root under `temp` whose direct socket path is exactly `length` bytes.
fs::path rootWithSocketPathOf(const TempRoot& temp, std::size_t length) {
    std::size_t fixed = temp.path().string().size() + 1 + std::string("/ipc/ipc.sock").size();
    fs::path root = temp.path() / std::string(length - fixed, 'r');
    fs::create_directories(root / "ipc");
    EXPECT_EQ((root / "ipc" / "ipc.sock").string().size(), length);
    return root;
}

// Connects through connectSocket with a fake listening on `socketPath`; returns the outcome
// and whether the fake saw the client.
struct Connected {
    std::string result;
    bool reached = false;
};

Connected connectTo(const fs::path& root, const fs::path& socketPath) {
    int before = openDescriptors();
    Connected c;
    {
        FakeCodex fake([](FakePeer&) {}, root, socketPath);
        c.result = outcome([&] { Probe::connectSocket(root); });
        fake.finish();
        EXPECT_EQ(fake.scriptError(), "");
        c.reached = fake.connected();
    }
    EXPECT_EQ(openDescriptors(), before) << "a descriptor was left open";
    return c;
}

TEST(CodexSocketPath, DirectPathUpTo103Bytes) {
    TempRoot temp;
    fs::path root = rootWithSocketPathOf(temp, 103);
    auto c = connectTo(root, root / "ipc" / "ipc.sock");
    EXPECT_EQ(c.result, "ok");
    EXPECT_TRUE(c.reached);
}

TEST(CodexSocketPath, LongRootsGoThroughTheAlias) {
    TempRoot temp;
    // 104 bytes still fits a Linux address, so a listener there shows that the direct path is not used.
    fs::path at104 = rootWithSocketPathOf(temp, 104);
    {
        SCOPED_TRACE("104 bytes, no alias");
        auto c = connectTo(at104, at104 / "ipc" / "ipc.sock");
        EXPECT_EQ(c.result, "notConfirmed");
        EXPECT_FALSE(c.reached);
    }
    {
        SCOPED_TRACE("104 bytes, alias");
        Alias alias(at104, at104 / "ipc");
        auto c = connectTo(at104, at104 / "ipc" / "ipc.sock");
        EXPECT_EQ(c.result, "ok");
        EXPECT_TRUE(c.reached);
    }

    // Far too long for any address: the app listens through its alias, and so must we.
    fs::path deep = temp.path() / std::string(120, 'd') / std::string(60, 'e');
    fs::create_directories(deep / "ipc");
    fs::path elsewhere = temp.path() / "elsewhere";
    fs::create_directories(elsewhere);
    {
        SCOPED_TRACE("long root, alias");
        Alias alias(deep, deep / "ipc");
        auto c = connectTo(deep, alias.path() / "ipc.sock");
        EXPECT_EQ(c.result, "ok");
        EXPECT_TRUE(c.reached);
    }
    {
        SCOPED_TRACE("long root reached through a link, alias of the real folder");
        fs::path linked = temp.path() / (std::string(100, 'l'));
        fs::create_directory_symlink(deep, linked);
        Alias alias(linked, deep / "ipc");
        auto c = connectTo(linked, alias.path() / "ipc.sock");
        EXPECT_EQ(c.result, "ok");
        EXPECT_TRUE(c.reached);
    }
    {
        SCOPED_TRACE("alias to another folder");
        Alias alias(deep, elsewhere);
        auto c = connectTo(deep, elsewhere / "ipc.sock");
        EXPECT_EQ(c.result, "notConfirmed");
        EXPECT_FALSE(c.reached);
    }
    {
        SCOPED_TRACE("alias that is a folder of its own");
        Alias alias(deep, {}, true);
        auto c = connectTo(deep, alias.path() / "ipc.sock");
        EXPECT_EQ(c.result, "notConfirmed");
        EXPECT_FALSE(c.reached);
    }
    {
        SCOPED_TRACE("long root, no alias");
        EXPECT_EQ(outcome([&] { Probe::connectSocket(deep); }), "notConfirmed");
    }
}

TEST(CodexSocketPath, NobodyThere) {
    TempRoot temp;
    int before = openDescriptors();
    // No "ipc" folder, and an "ipc" folder without the socket file.
    EXPECT_EQ(outcome([&] { Probe::connectSocket(temp.path()); }), "notFound");
    fs::create_directory(temp.path() / "ipc");
    EXPECT_EQ(outcome([&] { Probe::connectSocket(temp.path()); }), "notFound");

    // A socket file left behind by an app that is gone.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = (temp.path() / "ipc" / "ipc.sock").string();
    std::memcpy(address.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    ASSERT_TRUE(fs::is_socket(path));
    EXPECT_EQ(outcome([&] { Probe::connectSocket(temp.path()); }), "notFound");
    EXPECT_EQ(openDescriptors(), before);
}

TEST(CodexSocketPath, ListenerOfAnotherUser) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    TempRoot temp;
    fs::create_directory(temp.path() / "ipc");
    int before = openDescriptors();

    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = (temp.path() / "ipc" / "ipc.sock").string();
    std::memcpy(address.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    int ready[2], hold[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The peer's credentials are those it has when it starts listening.
        char byte = 0;
        ::close(hold[1]);
        ::close(ready[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(listener, 4) != 0) ::_exit(1);
        (void)!::write(ready[1], "r", 1);
        while (::read(hold[0], &byte, 1) > 0) {}
        ::_exit(0);
    }
    ::close(listener);
    ::close(ready[1]);
    ::close(hold[0]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the other user's listener did not start";

    EXPECT_EQ(outcome([&] { Probe::connectSocket(temp.path()); }), "notConfirmed");

    ::close(hold[1]);
    ::close(ready[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
