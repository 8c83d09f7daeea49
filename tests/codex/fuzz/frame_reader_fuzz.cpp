// Fuzz target for the Codex frame reader. The input is a list of pieces, each one byte k
// followed by k % 64 + 1 bytes; a writer thread sends the pieces one write at a time over a
// socket pair while the connection reads frames until it fails. Every failure must be one of
// the reader's own errors: anything else (another exception, a crash, a sanitizer report,
// a hang past the deadline) is a finding, and so is an error text that cannot go into a reply.
#include "core/errors.h"
#include "json_writer.h"
#include "probe.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

using corvel::KivoOwnerConnectionProbe;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < size;) {
        std::size_t length = data[at++] % 64 + 1;
        if (length > size - at) length = size - at;
        if (length == 0) break;
        pieces.emplace_back(reinterpret_cast<const char*>(data + at), length);
        at += length;
    }

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    int peer = fds[1];
    auto connection = KivoOwnerConnectionProbe::adopt(fds[0], std::chrono::seconds(5));
    KivoOwnerConnectionProbe::setDeadline(*connection, KivoOwnerConnectionProbe::Clock::now() + std::chrono::seconds(5));

    std::thread writer([&] {
        for (const auto& piece : pieces) {
            if (::send(peer, piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size())) break;
        }
        ::shutdown(peer, SHUT_WR);
        // Take the discovery answers until the reader goes away.
        char sink[4096];
        while (::read(peer, sink, sizeof sink) > 0) {}
    });

    try {
        for (;;) {
            nlohmann::json object = KivoOwnerConnectionProbe::nextPacket(*connection);
            if (!object.is_object()) __builtin_trap();
        }
    } catch (const corvel::KivoOwnerError& e) {
        if (e.kind() != corvel::KivoOwnerError::Case::notConfirmed) __builtin_trap();
    } catch (const corvel::PlatformError& e) {
        // A body that is not JSON, or a bare value. Its text ends up in the reply.
        try {
            (void)ombrel::writeJson(nlohmann::json{{"error", e.errorDescription()}});
        } catch (const ombrel::JsonWriteError&) {
            __builtin_trap();
        }
    }
    connection.reset();
    writer.join();
    ::close(peer);
    return 0;
}
