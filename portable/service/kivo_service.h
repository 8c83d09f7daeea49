// The window app's support service behind the page's "kivoService" handler: version
// information, feedback calls with their key files, and the signed update.
#pragma once

#include "base/kivo_service_error.h"
#include "base/kivo_service_hooks.h"
#include "service/kivo_tasks.h"
#include "service/kivo_transport.h"
#include "update/kivo_config.h"
#include "update/kivo_update.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kivo {

// The support server's base URL, a setting of the build: https, path "/".
extern const char* const kSupportBaseUrl;

class KivoService final : public KivoServiceHooks {
public:
    using Config = KivoConfig;

    // What the service takes from the process and the build.
    struct Environment {
        std::filesystem::path bundle;  // the running app's bundle folder
        bool qaMode = false;           // the window's command line holds "--qa-mode"
        std::string endpoint = kSupportBaseUrl;
        std::filesystem::path temporaryFolder;                    // empty: $TMPDIR or /tmp
        std::optional<std::filesystem::path> applicationSupport;  // absent: the user's folder
        // Test-only settings: a CA file to trust, shorter time-outs, the update tools.
        std::filesystem::path trustedCa;
        std::chrono::milliseconds smallIdle{15000};
        std::chrono::milliseconds largeIdle{90000};
        std::chrono::milliseconds total{150000};
        KivoUpdateTools tools;
        // This process: the bundle from the executable's place, QA mode as the window read it.
        static Environment current(bool qaMode);
    };

    using Done = std::function<void(std::exception_ptr failure, nlohmann::json answer)>;
    using Fetched = std::function<void(std::exception_ptr failure, std::string body)>;

    // Throws only when the base URL is not an https URL of a server's root, the bundle has
    // no resources folder, or (outside QA mode) there is no folder for the user's data.
    KivoService(bool portable, Environment environment, std::shared_ptr<KivoTasks> tasks);
    ~KivoService() override;
    KivoService(const KivoService&) = delete;
    KivoService& operator=(const KivoService&) = delete;

    // `ready` and `restart` (KivoServiceHooks) are set by the window.
    // Set by the window: shows a folder in the file manager.
    std::function<void(const std::filesystem::path&)> reveal;

    // The "kivoService" entry; returns at once and answers through `reply` exactly once.
    void receive(const MessageFrame& frame, const nlohmann::json& body, PageReply reply) override;

    // The action dispatcher, on the main thread; `done` runs once, later.
    void perform(const std::string& action, nlohmann::json parameters, Done done);
    // A request to the support server; `done` runs once on the main thread.
    void fetch(const std::string& path, std::optional<std::string> key, std::optional<std::string> data,
               std::uint64_t limit, Fetched done);
    // The key text of "admin.key" or "client.key"; absent when there is none and none is made.
    std::optional<std::string> token(bool admin, bool create);

    // Drops a staged update and clears the install state.
    void cancelRestart() override;
    // Starts the swap of a staged update as the app terminates.
    void finishRestart() override;

    const std::string& platform() const { return platform_; }
    const std::optional<Config>& config() const { return config_; }
    const std::filesystem::path& support() const { return support_; }
    bool qa() const { return qa_; }
    bool installing() const { return installing_; }
    const std::optional<std::filesystem::path>& staged() const { return staged_; }

private:
    void check(nlohmann::json parameters, Done done);
    void feedback(const std::string& action, nlohmann::json parameters, Done done);
    void afterManifest(bool install, nlohmann::json parameters, std::string manifest, Done done);

    std::string platform_;
    std::optional<Config> config_;
    std::filesystem::path support_;
    bool qa_ = false;
    bool installing_ = false;
    std::optional<std::filesystem::path> staged_;
    std::mutex tokenQueue_;  // serialises every key-file step
    std::string endpoint_;
    Environment environment_;
    std::shared_ptr<KivoTasks> tasks_;
    std::shared_ptr<HttpTransport> session_;
    std::shared_ptr<bool> alive_;  // callbacks that outlive the service find it false
};

}  // namespace kivo
