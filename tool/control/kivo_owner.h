// Blocking client of the Codex desktop app's local control socket.
//
// One connection per run: it finds the app's socket under the Codex root (or through the
// short alias folder under /tmp), checks that the peer runs as our user, registers as a
// client, learns which client of the app owns the thread and then sends at most one command.
// Frames are a 4-byte little-endian length followed by one compact JSON text.
#pragma once

#include "control/kivo_owner_frames.h"
#include "common/unique_fd.h"
#include "common/uuid.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace corvel {

class KivoOwnerError : public std::exception {
public:
    enum class Case { notFound, notConfirmed, declined };

    explicit KivoOwnerError(Case c) : case_(c) {}
    Case kind() const { return case_; }
    std::string errorDescription() const;
    const char* what() const noexcept override;

private:
    Case case_;
};

// The connection's socket, closed exactly once.
using KivoOwnerFd = ombrel::UniqueFd;

class KivoOwnerConnection {
public:
    using Clock = std::chrono::steady_clock;

    // Connects to the Codex app under `root` and learns which of its clients owns `thread`.
    KivoOwnerConnection(const ombrel::Uuid& thread, const std::filesystem::path& root);
    ~KivoOwnerConnection();
    KivoOwnerConnection(const KivoOwnerConnection&) = delete;
    KivoOwnerConnection& operator=(const KivoOwnerConnection&) = delete;

    // Asks the owner to interrupt `turn` (lower-case UUID text); returns the reply object.
    nlohmann::json interrupt(const std::string& turn);

    const std::string& owner() const { return owner_; }
    const std::string& conversation() const { return conversation_; }

    // How long one request may wait for its response.
    static constexpr Clock::duration requestLimit = std::chrono::seconds(15);

private:
    friend struct KivoOwnerSettings;
    // Tests reach the private steps through this.
    friend struct KivoOwnerConnectionProbe;

    // Only for tests: a shorter per-request limit, or an already connected descriptor.
    KivoOwnerConnection(const ombrel::Uuid& thread, const std::filesystem::path& root, Clock::duration limit);
    KivoOwnerConnection(KivoOwnerFd adopted, const ombrel::Uuid& thread, Clock::duration limit);

    // Finds the socket under `root`, connects and checks that the peer is our own user.
    static KivoOwnerFd connectSocket(const std::filesystem::path& root);
    // Registers with the app and learns the thread's owner.
    void handshake();
    // Writes one object as one frame.
    void writePacket(const nlohmann::json& object);
    // Reads exactly `count` bytes before `deadline_`.
    std::string readBytes(std::size_t count);
    // The next object that is not a discovery request, with only the members the protocol
    // reads; answers discovery requests on the way.
    nlohmann::json nextPacket();
    // Sends one request and waits for its response; returns the whole response.
    nlohmann::json request(const std::string& method, int version, const nlohmann::json& params,
                           const std::optional<std::string>& target = std::nullopt);

    KivoOwnerFd fd_;
    KivoOwnerFrameReader frames_;
    KivoOwnerError unavailable_{KivoOwnerError::Case::notConfirmed};
    Clock::time_point deadline_ = Clock::now();
    std::string client_ = "initializing-client";
    std::string owner_;
    std::string conversation_;
    Clock::duration limit_ = requestLimit;
};

struct KivoOwnerSettings {
    // Sends the thread settings to the owner; returns once the owner applied them.
    static void apply(const nlohmann::json& settings, KivoOwnerConnection& connection);
};

}  // namespace corvel
