// The accessibility layer on a Linux desktop: AT-SPI over the accessibility bus (libatspi).
//
// Linux grants no per-process accessibility permission, so "trusted" means that the
// accessibility bus is there and its registry answers within the connect time-out. Roles and
// attributes are translated, one table each, into the names the desktop actions read.
#pragma once

#include "platform/ax.h"

#include <optional>
#include <string>

namespace corvel::atspi {

class AtspiAx final : public ax::Ax {
public:
    AtspiAx() = default;
    AtspiAx(const AtspiAx&) = delete;
    AtspiAx& operator=(const AtspiAx&) = delete;

    bool isProcessTrusted() override;
    ax::Element application(int pid) override;
    // libatspi has one call time-out for the whole process: setting it on any element sets it
    // for every call that follows.
    ax::Error setMessagingTimeout(const ax::Element& element, double seconds) override;
    ax::Copied copyAttributeValue(const ax::Element& element, const std::string& attribute) override;
    // "AXValue" succeeds only once the field shows the text; typed keys land one by one, and
    // each next one gets a call time-out to show.
    ax::Error setAttributeValue(const ax::Element& element, const std::string& attribute,
                                const ax::Value& value) override;
    ax::Error performAction(const ax::Element& element, const std::string& action) override;
    std::optional<int> pid(const ax::Element& element) override;
    bool equal(const ax::Element& a, const ax::Element& b) override;

    // Whether process `pid` itself shows a window on the accessibility bus.
    bool showsWindow(int pid);

    // How long each step of the first contact with the bus may take before the bus counts as
    // missing: reaching the session bus, asking it for the accessibility bus, reaching that and
    // its registry.
    static constexpr int connectMilliseconds = 2000;
    // The call time-out until an action sets one (libatspi's own default).
    static constexpr int defaultCallMilliseconds = 800;

private:
    bool connected();

    std::optional<bool> ready_;  // the outcome of the one bus check of this process
    int callMilliseconds_ = defaultCallMilliseconds;
};

// The role name the actions read for an AT-SPI role: "AXTextArea" for a multi-line entry,
// "AXTextField" for a single-line one, "AXUnknown" for a role the table does not list.
std::string roleName(int atspiRole, bool multiLine);

}  // namespace corvel::atspi
