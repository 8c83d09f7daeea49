/*
 * Plays the app's side of a Unix socket conversation inside the test process, with length-prefixed
 * JSON frames in both directions. A FakeCodex serves one client on its own thread: the script
 * talks through a FakePeer, then the thread goes on recording frames until the client closes. The
 * results are plain fields without a lock, so finish(), which joins the thread, has to come before
 * they are read. An exception from the script does not leave the thread; its text is kept for
 * scriptError(). The remaining helpers start the built program and turn the outcome of a call into
 * text.
 */
#include "fake_codex.h"

#include "run_program.h"

#include "core/errors.h"
#include "common/json_writer.h"
#include "control/kivo_owner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace codex_test {

namespace {

// Waits until `fd` is readable or `limit` passed.
bool readable(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// Reads exactly `count` bytes; false when the peer closed first.
bool readExactly(int fd, char* out, std::size_t count, std::chrono::milliseconds limit) {
    std::size_t done = 0;
    while (done < count) {
        // The limit covers one wait, not the whole read: it starts anew whenever bytes arrive.
        if (!readable(fd, limit)) throw std::runtime_error("fake Codex: the client sent nothing in time");
        ssize_t n = ::read(fd, out + done, count - done);
        if (n == 0) return false;
        if (n < 0) {
            // A Unix socket reports a reset when the peer closes with bytes it never read, as
            // after a script that sent more than the run wanted; that counts as a close.
            if (errno == ECONNRESET) return false;
            throw std::runtime_error(std::string("fake Codex: read failed: ") + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void writeAll(int fd, const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        // MSG_NOSIGNAL turns a write to a closed client into an error here; without it SIGPIPE
        // would end the test program.
        ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error(std::string("fake Codex: write failed: ") + std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::string lengthPrefix(std::uint32_t length) {
    std::string out;
    // Lowest byte first: 258 becomes 02 01 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
    return out;
}

std::string frame(const std::string& body) { return lengthPrefix(static_cast<std::uint32_t>(body.size())) + body; }

std::optional<std::string> FakePeer::readBody(std::chrono::milliseconds limit) {
    char header[4];
    if (!readExactly(fd_, header, 4, limit)) return std::nullopt;
    std::uint32_t length = 0;
    // char may be signed; without the cast through unsigned char a byte of 0x80 or more would set
    // the higher bits too.
    for (int i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>(static_cast<unsigned char>(header[i])) << (8 * i);
    std::string body(length, '\0');
    if (!readExactly(fd_, body.data(), length, limit)) throw std::runtime_error("fake Codex: frame cut short");
    return body;
}

json FakePeer::read(std::chrono::milliseconds limit) {
    auto body = readBody(limit);
    if (!body) throw std::runtime_error("fake Codex: the client closed the socket");
    json value = json::parse(*body);
    received_.push_back(value);
    return value;
}

void FakePeer::send(const json& object) { sendBody(ombrel::writeJson(object)); }
void FakePeer::sendBody(const std::string& body) { sendRaw(frame(body)); }
void FakePeer::sendRaw(const std::string& bytes) { writeAll(fd_, bytes.data(), bytes.size()); }

void FakePeer::sendPieces(const std::string& bytes, std::size_t piece) {
    // `piece` must not be 0, or the loop would never move on.
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        writeAll(fd_, bytes.data() + at, std::min(piece, bytes.size() - at));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

json FakePeer::success(const json& request) {
    json response = {{"type", "response"},
                     {"requestId", request.at("requestId")},
                     {"method", request.at("method")},
                     {"resultType", "success"}};
    if (request.contains("targetClientId")) response["handledByClientId"] = request["targetClientId"];
    return response;
}

void FakePeer::handshake(const std::string& client, const std::string& owner) {
    json init = read();
    json answer = success(init);
    answer["result"] = {{"clientId", client}};
    send(answer);

    json discovery = read();
    answer = success(discovery);
    answer["handledByClientId"] = owner;
    send(answer);
}

// temp_ is declared before root_ and so exists when root_ takes its path.
FakeCodex::FakeCodex(Script script) : temp_(std::in_place), script_(std::move(script)), root_(temp_->path()) {
    fs::create_directory(root_ / "ipc");
    start(root_ / "ipc" / "ipc.sock");
}

FakeCodex::FakeCodex(Script script, fs::path root, fs::path socketPath)
    : script_(std::move(script)), root_(std::move(root)) {
    start(socketPath);
}

void FakeCodex::start(const fs::path& socketPath) {
    socketPath_ = socketPath;
    if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("fake Codex: pipe failed");
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = socketPath.string();
    if (path.size() >= sizeof address.sun_path) throw std::runtime_error("fake Codex: socket path too long");
    std::memcpy(address.sun_path, path.data(), path.size());
    // Listening before the constructor returns lets a client connect at once, even if the thread
    // has not reached accept yet.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 4) != 0) {
        ::close(listener_);
        listener_ = -1;
        for (int& fd : stop_) ::close(fd);
        stop_[0] = stop_[1] = -1;
        throw std::runtime_error(std::string("fake Codex: cannot listen: ") + std::strerror(errno));
    }
    thread_ = std::thread([this] { serve(); });
}

void FakeCodex::serve() {
    try {
        // A client that never comes (a path check that fails first) is a normal outcome:
        // finish() then ends the wait. A pending client is always taken first.
        pollfd waits[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(waits, 2, 30'000) < 1 || !(waits[0].revents & POLLIN)) return;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) throw std::runtime_error("fake Codex: accept failed");
        connected_ = true;
        FakePeer peer(fd);
        try {
            script_(peer);
            // Keep what the client still sends until it closes.
            while (auto body = peer.readBody(std::chrono::seconds(30))) peer.received_.push_back(json::parse(*body));
            // Reached when the script ended without an exception and the client then closed; a
            // script error or 30 silent seconds skips it.
            sawClose_ = true;
        } catch (const std::exception& e) {
            // Caught here so that the frames received so far are still handed over and the socket
            // is closed.
            error_ = e.what();
        }
        received_ = peer.received_;
        ::close(fd);
    } catch (const std::exception& e) {
        error_ = e.what();
    }
}

void FakeCodex::finish() {
    // The byte ends the wait for a client that never came. Once one is connected the thread no
    // longer looks at the pipe, and the join below lasts until the client closes or a read times
    // out.
    if (stop_[1] >= 0) {
        (void)!::write(stop_[1], "x", 1);
    }
    // The descriptors below may be closed only after this, as the thread polls them. Setting them
    // to -1 lets a second call skip them, such as the one from the destructor.
    if (thread_.joinable()) thread_.join();
    for (int& fd : stop_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    if (listener_ >= 0) {
        ::close(listener_);
        listener_ = -1;
        // Closing a Unix socket leaves its file behind. The error code form does not throw, which
        // matters because the destructor runs this.
        std::error_code ec;
        fs::remove(socketPath_, ec);
    }
}

FakeCodex::~FakeCodex() { finish(); }

int openDescriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count - 1;  // the iterator's own
}

std::string outcome(const std::function<void()>& call) {
    // The std::exception handler must stay last, since handlers are tried in order and it would
    // catch any type derived from it.
    try {
        call();
        return "ok";
    } catch (const corvel::KivoOwnerError& e) {
        return e.what();
    } catch (const corvel::CommandError& e) {
        return "command: " + e.errorDescription();
    } catch (const corvel::PlatformError& e) {
        return "platform: " + e.errorDescription();
    } catch (const ombrel::JsonWriteError& e) {
        return std::string("write: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
}

const char* const corvelPath = CORVEL_PATH;

CorvelRun runCorvel(const std::vector<std::string>& values) {
    auto run = testsupport::runProgram(CORVEL_PATH, values);
    return {run.out, run.status};
}

}  // namespace codex_test
