// The accessibility backend when the accessibility bus is missing, does not answer, or answers
// with errors: the tool is not trusted, every call fails, and nothing waits past the bus check's
// bounds. Runs inside a D-Bus session of its own without an accessibility bus.
#include "platform/atspi/atspi_ax.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace {

using corvel::atspi::AtspiAx;
namespace ax = corvel::ax;

// A socket that takes connections and never says a word.
class SilentSocket {
public:
    SilentSocket() {
        path_ = std::filesystem::temp_directory_path() / ("corvel-silent-" + std::to_string(::getpid()));
        std::filesystem::remove(path_);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 8), 0);
    }
    ~SilentSocket() {
        ::close(fd_);
        std::filesystem::remove(path_);
    }
    std::string address() const { return "unix:path=" + path_.string(); }

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

void expectEveryCallFails(AtspiAx& backend) {
    auto app = backend.application(::getpid());
    ASSERT_TRUE(app);
    EXPECT_EQ(backend.copyAttributeValue(app, "AXWindows").error, ax::Error::apiDisabled);
    EXPECT_EQ(backend.setAttributeValue(app, "AXManualAccessibility", true), ax::Error::apiDisabled);
    EXPECT_EQ(backend.performAction(app, "AXPress"), ax::Error::apiDisabled);
    EXPECT_EQ(backend.setMessagingTimeout(app, 0.25), ax::Error::apiDisabled);
    EXPECT_FALSE(backend.pid(app));
    EXPECT_FALSE(backend.equal(app, nullptr));
}

struct Case {
    const char* name;
    const char* sessionBus;  // DBUS_SESSION_BUS_ADDRESS; "silent" for the silent socket
    const char* a11yBus;     // AT_SPI_BUS_ADDRESS; "session" for the test's own session bus
};

class MissingBus : public ::testing::TestWithParam<Case> {};

TEST_P(MissingBus, IsNotTrustedAndFailsEveryCallWithinTheBound) {
    const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (std::string(GetParam().a11yBus) == "session" && !session) GTEST_SKIP() << "needs a D-Bus session";
    std::string ownSession = session ? session : "";
    SilentSocket silent;
    std::string sessionBus = GetParam().sessionBus;
    if (sessionBus == "silent") sessionBus = silent.address();
    std::string a11yBus = GetParam().a11yBus;
    if (a11yBus == "session") a11yBus = ownSession;
    if (a11yBus == "silent") a11yBus = silent.address();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", sessionBus.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);
    if (a11yBus.empty())
        ::unsetenv("AT_SPI_BUS_ADDRESS");
    else
        ::setenv("AT_SPI_BUS_ADDRESS", a11yBus.c_str(), 1);

    AtspiAx backend;
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(backend.isProcessTrusted());
    // The check is bounded; it may not hang on a bus that never answers.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_FALSE(backend.isProcessTrusted());  // asked once, remembered
    expectEveryCallFails(backend);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ownSession.c_str(), 1);
}

INSTANTIATE_TEST_SUITE_P(Buses, MissingBus,
                         ::testing::Values(Case{"NoSessionBus", "unix:path=/nonexistent/bus", ""},
                                           Case{"SilentSessionBus", "silent", ""},
                                           Case{"SilentAccessibilityBus", "unix:path=/nonexistent/bus", "silent"},
                                           // A bus without the registry answers every call with an error.
                                           Case{"BusWithoutRegistry", "unix:path=/nonexistent/bus", "session"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
