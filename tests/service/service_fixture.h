// A service over a bundle, a support folder and a temporary folder of the test's own.
#pragma once

#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

namespace kivotest {

// Gives each test a running app of build 10 and folders of its own under one TempDir, and makes
// services that work inside them. SetUp() comes first, because a service refuses a bundle without
// resources. environment() fills in the paths and short time-outs, service() connects the
// callbacks, and ask() runs one request on the shared loop. The callbacks point back to the
// fixture, so a test can change windowReady or read restarts while its service lives.
class ServiceFixture : public ::testing::Test {
protected:
    TempDir dir;
    std::shared_ptr<TestLoop> loop = std::make_shared<TestLoop>();

    fs::path apps() const { return dir.path() / "Apps"; }
    fs::path bundle() const { return apps() / "KivoPortable.app"; }
    fs::path configHome() const { return dir.path() / "config"; }
    fs::path temporary() const { return dir.path() / "tmp"; }
    fs::path keyFolder() const { return configHome() / "studio.ombrel.kivodesk" / "Support"; }

    void SetUp() override {
        fs::create_directories(temporary());
        fs::create_directories(configHome());
        writeBundle(bundle(), "studio.ombrel.kivoportable", 10);
    }

    kivo::KivoService::Environment environment(const std::string& endpoint = "https://support.invalid/",
                                               std::vector<std::string> arguments = {"KivoPortable"}) const {
        kivo::KivoService::Environment e;
        e.bundle = bundle();
        e.qaMode = kivo::hasQaModeSwitch(arguments);
        e.endpoint = endpoint;
        e.temporaryFolder = temporary();
        e.applicationSupport = configHome();
        // Lets the service accept the test server's certificate; without it the HTTPS connection
        // is refused.
        e.trustedCa = TestCertificates::get().ca;
        // Short limits let the tests with stalled servers finish within seconds.
        e.smallIdle = std::chrono::milliseconds(1000);
        e.largeIdle = std::chrono::milliseconds(2000);
        e.total = std::chrono::milliseconds(4000);
        return e;
    }

    std::unique_ptr<kivo::KivoService> service(kivo::KivoService::Environment e) {
        auto s = std::make_unique<kivo::KivoService>(true, std::move(e), loop);
        s->ready = [this] { return windowReady; };
        s->restart = [this] { ++restarts; };
        return s;
    }
    std::unique_ptr<kivo::KivoService> service(const std::string& endpoint = "https://support.invalid/") {
        return service(environment(endpoint));
    }

    PageAnswer ask(kivo::KivoService& s, const json& body) { return call(s, *loop, body); }

    bool windowReady = true;
    int restarts = 0;
};

// 64 lower-case hexadecimal digits.
inline bool isKeyText(const std::string& text) {
    // Checks the length first, then refuses anything outside 0-9 and a-f, capitals included.
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Keeps the permission bits, with set-id and sticky, and drops the file type. The zeroed struct
// makes a path that cannot be read give 0.
inline unsigned modeOf(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

}  // namespace kivotest
