// Test access to the private steps of the Codex owner connection: its socket, its deadline
// and its handshake. The frames themselves are tested on the codec (kivo_owner_frames.h).
#pragma once

#include "control/kivo_owner.h"

#include <memory>

namespace corvel {

struct KivoOwnerConnectionProbe {
    using Clock = KivoOwnerConnection::Clock;

    // Connects and runs the handshake with a per-request limit of `limit`.
    static std::unique_ptr<KivoOwnerConnection> open(const ombrel::Uuid& thread, const std::filesystem::path& root,
                                                     Clock::duration limit = KivoOwnerConnection::requestLimit) {
        return std::unique_ptr<KivoOwnerConnection>(new KivoOwnerConnection(thread, root, limit));
    }
    // A connection over an already connected descriptor, without a handshake.
    static std::unique_ptr<KivoOwnerConnection> adopt(int fd,
                                                      Clock::duration limit = KivoOwnerConnection::requestLimit) {
        auto thread = ombrel::Uuid::parse("00000000-0000-4000-8000-000000000000");
        return std::unique_ptr<KivoOwnerConnection>(new KivoOwnerConnection(KivoOwnerFd(fd), *thread, limit));
    }

    static KivoOwnerFd connectSocket(const std::filesystem::path& root) {
        return KivoOwnerConnection::connectSocket(root);
    }
    static void writePacket(KivoOwnerConnection& c, const nlohmann::json& object) { c.writePacket(object); }
    static std::string readBytes(KivoOwnerConnection& c, std::size_t count) { return c.readBytes(count); }
    static nlohmann::json nextPacket(KivoOwnerConnection& c) { return c.nextPacket(); }
    static nlohmann::json request(KivoOwnerConnection& c, const std::string& method, int version,
                                  const nlohmann::json& params, const std::optional<std::string>& target) {
        return c.request(method, version, params, target);
    }
    static void setDeadline(KivoOwnerConnection& c, Clock::time_point deadline) { c.deadline_ = deadline; }
    static const std::string& client(const KivoOwnerConnection& c) { return c.client_; }
    static KivoOwnerError::Case unavailable(const KivoOwnerConnection& c) { return c.unavailable_.kind(); }
};

}  // namespace corvel
