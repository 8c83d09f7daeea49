// A fake Codex desktop app for the tests: it listens on a real Unix socket, accepts one
// client and plays a script against it, recording every frame it receives.
#pragma once

#include "test_files.h"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace codex_test {

using nlohmann::json;
namespace fs = std::filesystem;

// A temporary root in /tmp itself, whatever TMPDIR says: the socket paths under it must stay
// within the 104 bytes of an address.
struct TempRoot : testsupport::TempFolder {
    TempRoot() : TempFolder("codex-test", "/tmp") {}
};

// One accepted client, as the script sees it.
class FakePeer {
public:
    explicit FakePeer(int fd) : fd_(fd) {}

    // The next frame's body, parsed; throws when the client closes or nothing comes in time.
    json read(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // The next frame's raw body; nothing when the client closed the socket.
    std::optional<std::string> readBody(std::chrono::milliseconds limit = std::chrono::seconds(20));

    void send(const json& object);                                 // one frame with a compact body
    void sendBody(const std::string& body);                        // one frame with exactly these body bytes
    void sendRaw(const std::string& bytes);                        // bytes as they are, no framing
    void sendPieces(const std::string& bytes, std::size_t piece);  // bytes in small pieces, pausing between

    // The usual success response to `request`: type, requestId, method, resultType, and the
    // request's target as handledByClientId.
    static json success(const json& request);

    // Reads "initialize" and "thread-owner-discovery" and answers both.
    void handshake(const std::string& client = "client-7", const std::string& owner = "owner-3");

    const std::vector<json>& received() const { return received_; }

private:
    friend class FakeCodex;
    int fd_;
    std::vector<json> received_;
};

// Frame helpers.
std::string frame(const std::string& body);
std::string lengthPrefix(std::uint32_t length);

class FakeCodex {
public:
    using Script = std::function<void(FakePeer&)>;

    // Listens on `root`/ipc/ipc.sock under a fresh temporary root.
    explicit FakeCodex(Script script);
    // Listens on `socketPath` (its folder must exist); `root` is what the client is given.
    FakeCodex(Script script, fs::path root, fs::path socketPath);
    ~FakeCodex();
    FakeCodex(const FakeCodex&) = delete;
    FakeCodex& operator=(const FakeCodex&) = delete;

    const fs::path& root() const { return root_; }

    // Waits for the script and for the client to close; then the results below are final.
    void finish();
    const std::vector<json>& received() const { return received_; }
    bool connected() const { return connected_; }
    bool sawClose() const { return sawClose_; }  // the client closed its socket
    const std::string& scriptError() const { return error_; }

private:
    void start(const fs::path& socketPath);
    void serve();

    std::optional<TempRoot> temp_;
    Script script_;
    fs::path root_;
    fs::path socketPath_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
    std::vector<json> received_;
    bool connected_ = false;
    bool sawClose_ = false;
    std::string error_;
};

// Number of open descriptors of this process.
int openDescriptors();

// Outcome of a call, as text: "ok", "notFound", "notConfirmed", "declined",
// "command: <text>", "platform: <text>", "write: <text>" or "other: <text>".
std::string outcome(const std::function<void()>& call);

// Runs the built Corvel with these five values; returns its standard output and exit status.
struct CorvelRun {
    std::string out;
    int status = -1;
};
CorvelRun runCorvel(const std::vector<std::string>& values);
extern const char* const corvelPath;

}  // namespace codex_test
