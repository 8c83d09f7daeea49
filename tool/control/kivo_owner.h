// Blocking client of the Codex desktop app's local control socket.
#pragma once

#include "uuid.h"

#include <nlohmann/json.hpp>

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

class KivoOwnerConnection {
public:
    // Connects to the Codex app under `root` and learns which of its clients owns `thread`.
    KivoOwnerConnection(const ombrel::Uuid& thread, const std::filesystem::path& root);
    ~KivoOwnerConnection();
    KivoOwnerConnection(const KivoOwnerConnection&) = delete;
    KivoOwnerConnection& operator=(const KivoOwnerConnection&) = delete;

    // Asks the owner to interrupt `turn` (lower-case UUID text); returns the reply object.
    nlohmann::json interrupt(const std::string& turn);

    const std::string& owner() const { return owner_; }
    const std::string& conversation() const { return conversation_; }

private:
    friend struct KivoOwnerSettings;
    int fd_ = -1;
    std::string owner_;
    std::string conversation_;
};

struct KivoOwnerSettings {
    // Sends the thread settings to the owner; returns once the owner applied them.
    static void apply(const nlohmann::json& settings, KivoOwnerConnection& connection);
};

}  // namespace corvel
