// Shared fixtures of the support-service tests: temporary folders, a main loop of the
// tests' own, a loopback HTTPS server with a test CA, an update key, app bundles and zips.
#pragma once

#include "service/kivo_service.h"
#include "service/kivo_tasks.h"
#include "test_files.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kivotest {

namespace fs = std::filesystem;
using nlohmann::json;

using TempDir = testsupport::TempFolder;
using testsupport::readFile;
using testsupport::writeFile;

// The "main thread" of a test: posted tasks and finished background work run here.
class TestLoop : public kivo::KivoTasks {
public:
    ~TestLoop() override;
    void post(std::function<void()> task) override;
    void background(std::function<void()> work, std::function<void()> done) override;
    // Runs queued tasks on the calling thread until `until` holds; false on time-out.
    bool runUntil(const std::function<bool()>& until, std::chrono::milliseconds limit = std::chrono::seconds(30));

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
};

// The test CA and a server certificate for 127.0.0.1, made once per run with openssl.
struct TestCertificates {
    fs::path ca, serverCert, serverKey;
    static const TestCertificates& get();
};

struct ReceivedRequest {
    std::string method, path;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// What the server does with one request.
struct ScriptedResponse {
    std::string head;  // status line and headers, each ending in CRLF, without the empty line
    std::string body;
    std::chrono::milliseconds stallAfterHead{0};  // silence after the head, before the body
    std::size_t bodyBeforeStall = 0;              // body bytes sent with the head, before the silence
    std::chrono::milliseconds dripEvery{0};       // send the body one byte at a time
    std::size_t cutAfter = std::string::npos;     // close after this many body bytes

    // "HTTP/1.1 <status>" with Content-Length (unless `closeDelimited`) and Connection: close.
    static ScriptedResponse status(int code, std::string body, bool closeDelimited = false,
                                   const std::string& extraHeaders = "");
};

// A loopback HTTPS server (127.0.0.1 only) answering one connection at a time.
class TestServer {
public:
    using Handler = std::function<ScriptedResponse(const ReceivedRequest&)>;
    explicit TestServer(Handler handler);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::string url() const;  // "https://127.0.0.1:<port>/"
    std::vector<ReceivedRequest> received();
    void setHandler(Handler handler);

private:
    void serve();
    void handle(int client);
    bool sleepUnlessStopped(std::chrono::milliseconds time);

    int listener_ = -1;
    int port_ = 0;
    void* context_ = nullptr;  // SSL_CTX
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    Handler handler_;
    std::vector<ReceivedRequest> received_;
    std::thread thread_;
};

// The update key made for this run: its public half as the release file carries it, and
// signatures over any bytes.
struct UpdateKey {
    std::string publicDer;     // PKCS#1 RSAPublicKey DER
    std::string publicBase64;  // as release.json's "rsa"
    std::string sign(const std::string& bytes) const;
    static const UpdateKey& get();    // made once per run
    static const UpdateKey& other();  // a second, unrelated key
    void* key = nullptr;              // EVP_PKEY
};

std::string base64(const std::string& bytes);

// {"signed": base64(description), "signature": base64(signature over description)}.
std::string manifest(const std::string& description, const UpdateKey& key = UpdateKey::get());
// A release description of the six keys.
json releaseDescription(std::int64_t build, const std::string& platform, const std::string& sha256, std::int64_t size,
                        const std::string& version = "2.0.0", const std::string& notes = "고친 것들");

// Writes an app bundle: Info.plist with the identifier (none when empty), release.json with
// the build and key, and an executable script with the given body.
void writeBundle(const fs::path& bundle, const std::string& identifier, std::int64_t build,
                 const std::string& executableBody = "exit 0\n",
                 const std::string& rsa = UpdateKey::get().publicBase64);
// Zips `folder`'s entry `entry` (relative) into bytes.
std::string zipFolder(const fs::path& folder, const std::string& entry);

int runShell(const std::string& command);

// Names in `folder` that begin with `prefix`.
std::vector<std::string> entriesStartingWith(const fs::path& folder, const std::string& prefix);

// One page message from the index page's main frame, run until it is answered.
struct PageAnswer {
    std::optional<json> result;
    std::optional<std::string> error;
    int calls = 0;
};
PageAnswer call(kivo::KivoService& service, TestLoop& loop, const json& body,
                kivo::MessageFrame frame = {true, std::string("ombrel://atelier/index.html")});

}  // namespace kivotest
