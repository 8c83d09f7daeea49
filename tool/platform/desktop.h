// The desktop the actions work on: the backend that main builds and passes down to them.
#pragma once

#include "platform/ax.h"
#include "platform/workspace.h"

#include <functional>

namespace corvel {

// Blocks the calling thread for a number of seconds.
using Sleeper = std::function<void(double seconds)>;
void sleepFor(double seconds);  // the real pause

struct Desktop {
    ax::Ax& ax;
    Workspace& workspace;
    Sleeper sleep = sleepFor;
};

// A desktop without accessibility and without apps: every action ends at its first check.
class UnavailableDesktop final : public ax::Ax, public Workspace {
public:
    bool isProcessTrusted() override { return false; }
    ax::Element application(int) override { return nullptr; }
    ax::Error setMessagingTimeout(const ax::Element&, double) override { return ax::Error::apiDisabled; }
    ax::Copied copyAttributeValue(const ax::Element&, const std::string&) override { return {ax::Error::apiDisabled, {}}; }
    ax::Error setAttributeValue(const ax::Element&, const std::string&, const ax::Value&) override { return ax::Error::apiDisabled; }
    ax::Error performAction(const ax::Element&, const std::string&) override { return ax::Error::apiDisabled; }
    std::optional<int> pid(const ax::Element&) override { return std::nullopt; }
    bool equal(const ax::Element& a, const ax::Element& b) override { return a == b; }

    std::optional<std::filesystem::path> applicationLocation(const std::string&) override { return std::nullopt; }
    void open(const std::string&, const std::filesystem::path&, bool,
              std::function<void(std::optional<RunningApp>)> completion) override { completion(std::nullopt); }
    std::vector<RunningApp> runningApplications(const std::string&) override { return {}; }

    Desktop desktop{*this, *this};
};

}  // namespace corvel
