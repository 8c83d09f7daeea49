// The home folder and the data folder: which environment values are taken, and the user
// database when they are not.
#include "common/app_support.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Sets (or, with nullopt, removes) one environment variable for the object's lifetime.
class Environment {
public:
    // The old value is copied into a string before the change, because the pointer from getenv
    // need not stay valid after setenv or unsetenv. A variable that was not set leaves saved_
    // empty, which is different from one set to "".
    Environment(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // Restores by the same distinction: a variable that was absent is removed again, not set to
    // "".
    ~Environment() {
        if (saved_)
            ::setenv(name_, saved_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    // A copy would restore the variable a second time, possibly after a later change.
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
    const char* name_;
    std::optional<std::string> saved_;
};

// Asks by user id, so the answer does not depend on the HOME that the test is changing.
std::string databaseHome() {
    const passwd* entry = ::getpwuid(::getuid());
    return entry && entry->pw_dir ? entry->pw_dir : "/";
}

TEST(AppSupport, HomeIsAnAbsoluteHomeElseTheUserDatabase) {
    struct Case {
        std::optional<std::string> home;
        std::string expected;
    } cases[] = {
            {"/home/someone", "/home/someone"}, {"/", "/"},
            {std::nullopt, databaseHome()},     {"", databaseHome()},
            {"relative/home", databaseHome()},  {"~", databaseHome()},
    };
    for (const auto& c : cases) {
        Environment home("HOME", c.home);
        EXPECT_EQ(ombrel::homeFolder(), c.expected) << c.home.value_or("(unset)");
    }
}

TEST(AppSupport, DataFolderIsAnAbsoluteXdgConfigHomeElseHomeConfig) {
    // A fixed HOME makes the fallback "/home/someone/.config" whoever runs the test.
    Environment home("HOME", "/home/someone");
    struct Case {
        std::optional<std::string> xdg;
        std::string expected;
    } cases[] = {
            {"/xdg/config", "/xdg/config"},
            {std::nullopt, "/home/someone/.config"},
            {"", "/home/someone/.config"},
            {"relative/config", "/home/someone/.config"},
    };
    for (const auto& c : cases) {
        Environment xdg("XDG_CONFIG_HOME", c.xdg);
        EXPECT_EQ(ombrel::applicationSupportFolder(), c.expected) << c.xdg.value_or("(unset)");
    }
}

}  // namespace
