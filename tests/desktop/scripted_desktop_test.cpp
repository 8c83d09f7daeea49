// The scripted desktop itself: computed attributes, failing reads, reactions and identity.
#include "platform/scripted/scripted_desktop.h"

#include <gtest/gtest.h>

namespace corvel::scripted {
namespace {

using nlohmann::json;

TEST(ScriptedDesktop, ReadsTreesAndReactsToPressesAndValues) {
    ScriptedDesktop desktop(json::parse(R"({"apps": [{"bundle": "b", "location": "/l", "pid": 7,
        "focusedWindow": "w",
        "windows": [{"id": "w", "role": "AXWindow", "children": [
            {"id": "menu", "role": "AXButton", "onPress": {"show": ["filter"]}},
            {"id": "filter", "role": "AXTextField", "hidden": true, "attributes": {"AXValue": ""},
             "onValue": {"x": {"show": ["list"]}}},
            {"id": "list", "role": "AXList", "hidden": true, "attributes": {"AXTitle": {"error": "cannotComplete"}}}
        ]}]}]})"));
    ax::Ax& ax = desktop;
    auto app = ax.application(7);
    auto window = std::get<ax::Element>(ax.copyAttributeValue(app, "AXFocusedWindow").value);
    // Reads `AXChildren` afresh on each call, because a reaction changes which elements the window
    // lists.
    auto children = [&] {
        return std::get<std::vector<ax::Element>>(ax.copyAttributeValue(window, "AXChildren").value);
    };
    // Both `filter` and `list` start hidden, so of the three scripted children only `menu` is
    // listed.
    ASSERT_EQ(children().size(), 1u);
    EXPECT_EQ(ax.pid(children()[0]), 7);
    EXPECT_TRUE(ax.equal(std::get<ax::Element>(ax.copyAttributeValue(children()[0], "AXParent").value), window));
    EXPECT_EQ(ax.performAction(children()[0], "AXPress"), ax::Error::success);
    ASSERT_EQ(children().size(), 2u);
    // The text "x" is a key of `onValue`, so this write shows `list` and the count goes from 2 to
    // 3.
    EXPECT_EQ(ax.setAttributeValue(children()[1], "AXValue", std::string("x")), ax::Error::success);
    ASSERT_EQ(children().size(), 3u);
    EXPECT_EQ(std::get<std::string>(ax.copyAttributeValue(children()[1], "AXValue").value), "x");
    // A scripted `error` object comes back as that error, while an attribute the script leaves out
    // gives `noValue`.
    EXPECT_EQ(ax.copyAttributeValue(children()[2], "AXTitle").error, ax::Error::cannotComplete);
    EXPECT_EQ(ax.copyAttributeValue(children()[2], "AXHelp").error, ax::Error::noValue);
    // No scripted app has pid 8: an element for it can be made, but it reports no pid and its
    // reads fail.
    EXPECT_FALSE(ax.pid(ax.application(8)));
    EXPECT_EQ(ax.copyAttributeValue(ax.application(8), "AXWindows").error, ax::Error::cannotComplete);
    // The log holds the press and the write in order, the value as quoted JSON text; the reads
    // leave no entry.
    EXPECT_EQ(desktop.events(), (std::vector<std::string>{"press menu", R"(set filter AXValue "x")"}));
}

}  // namespace
}  // namespace corvel::scripted
