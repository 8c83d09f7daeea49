// The socket half of the Codex owner connection: finding and connecting the socket,
// the peer check, and moving frames (kivo_owner_frames.h) through it.
#include "control/kivo_owner.h"

#include "common/hex.h"
#include "core/resolved_path.h"

#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include <dlfcn.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

namespace corvel {

namespace {

using Case = KivoOwnerError::Case;
namespace fs = std::filesystem;

// The Codex app keeps socket paths within the 104 bytes (zero included) of the address
// it was written for, and publishes a short alias folder for roots beyond that.
constexpr std::size_t maxSocketPath = 104;

// libcrypto's digest, loaded the first time a run needs it. Only a root whose socket path is
// too long for an address hashes anything; every other run, a stale one included, would pay
// for mapping and relocating the library at start-up without ever calling it.
struct Crypto {
    decltype(&EVP_Digest) digest = nullptr;
    decltype(&EVP_sha256) sha256 = nullptr;

    static const Crypto& loaded() {
        static const Crypto crypto = [] {
            Crypto c;
            // The library of the major version whose header this file was built with.
            const std::string name = "libcrypto.so." + std::to_string(OPENSSL_VERSION_MAJOR);
            void* library = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (library == nullptr) return c;
            c.digest = reinterpret_cast<decltype(&EVP_Digest)>(::dlsym(library, "EVP_Digest"));
            c.sha256 = reinterpret_cast<decltype(&EVP_sha256)>(::dlsym(library, "EVP_sha256"));
            return c;
        }();
        return crypto;
    }
};

std::string sha256Hex(const std::string& text) {
    const Crypto& crypto = Crypto::loaded();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (crypto.digest == nullptr || crypto.sha256 == nullptr ||
        crypto.digest(text.data(), text.size(), digest, &size, crypto.sha256(), nullptr) != 1)
        throw KivoOwnerError(Case::notConfirmed);
    return ombrel::lowerHex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// The socket's path: directly under the root when it fits in an address, else through the
// alias folder, which must be a link to the root's own "ipc" folder.
std::string socketPath(const fs::path& root) {
    std::string direct = (root / "ipc" / "ipc.sock").string();
    if (direct.size() < maxSocketPath) return direct;

    std::string real = resolvedPath(root / "ipc").string();
    std::string alias = "/tmp/codex-ipc-" + std::to_string(getuid()) + "/" + sha256Hex(real);
    if (resolvedPath(alias).string() != real) throw KivoOwnerError(Case::notConfirmed);
    return alias + "/ipc.sock";
}

// The most a body is read in at once: the frame reader holds the whole frame already, so a
// larger piece would only be one more copy of it.
constexpr std::size_t readPiece = 64 * 1024;

}  // namespace

KivoOwnerFd KivoOwnerConnection::connectSocket(const fs::path& root) {
    // Decide the path first: a long root without its alias fails before any socket exists.
    std::string path = socketPath(root);

    KivoOwnerFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) throw KivoOwnerError(Case::notConfirmed);

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() + 1 > maxSocketPath) throw KivoOwnerError(Case::notConfirmed);
    std::memcpy(address.sun_path, path.data(), path.size());

    // A write that cannot go on for 10 s fails instead of blocking the run.
    timeval sendLimit{10, 0};
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);

    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // No socket file, or nobody listening on it: the Codex app is not running.
        if (errno == ENOENT || errno == ECONNREFUSED) throw KivoOwnerError(Case::notFound);
        throw KivoOwnerError(Case::notConfirmed);
    }

    // Talk only to a process of our own user.
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer ||
        peer.uid != ::getuid())
        throw KivoOwnerError(Case::notConfirmed);
    return fd;
}

void KivoOwnerConnection::writePacket(const nlohmann::json& object) {
    std::string frame = encodeKivoOwnerFrame(object);

    // MSG_NOSIGNAL: a peer that has gone gives an error here, never SIGPIPE.
    std::size_t done = 0;
    while (done < frame.size()) {
        ssize_t n = ::send(fd_.get(), frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n <= 0) throw unavailable_;
        done += static_cast<std::size_t>(n);
    }
}

std::string KivoOwnerConnection::readBytes(std::size_t count) {
    std::string buffer(count, '\0');
    std::size_t done = 0;
    while (done < count) {
        // Each wait gets only what is left of the request's time; under 1 ms counts as expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        if (left < 1) throw unavailable_;
        int timeout = left > INT_MAX ? INT_MAX : static_cast<int>(left);

        pollfd wait{fd_.get(), POLLIN, 0};
        if (::poll(&wait, 1, timeout) < 1) throw unavailable_;
        ssize_t n = ::read(fd_.get(), buffer.data() + done, count - done);
        if (n < 1) throw unavailable_;
        done += static_cast<std::size_t>(n);
    }
    return buffer;
}

nlohmann::json KivoOwnerConnection::nextPacket() {
    for (;;) {
        // The request's time covers the parse as well as the waits: a run of large frames
        // cannot hold the run past its deadline.
        std::optional<nlohmann::json> message = frames_.next([this] {
            if (Clock::now() >= deadline_) throw unavailable_;
        });
        if (!message) {
            // Never past the frame under way: a bad length fails before any body byte is waited for.
            frames_.feed(readBytes(std::min(frames_.wanted(), readPiece)));
            continue;
        }
        nlohmann::json& value = *message;

        // Other clients ask every client whether it can handle a request; we never can.
        auto type = value.find("type");
        auto id = value.find("requestId");
        if (type != value.end() && type->is_string() && *type == "client-discovery-request" && id != value.end() &&
            id->is_string()) {
            writePacket(
                    {{"type", "client-discovery-response"}, {"requestId", *id}, {"response", {{"canHandle", false}}}});
            continue;
        }
        return std::move(value);
    }
}

}  // namespace corvel
