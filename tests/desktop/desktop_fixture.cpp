/*
 * Builds the Claude desktop that the tests share, as JSON for a scripted desktop: one function
 * makes the chat page, and the other puts a page into the window that gets the focus when the app
 * is asked to open a link.
 */
#include "desktop_fixture.h"

#include <cstdlib>
#include <stdexcept>

namespace corvel::testing {

nlohmann::json chatPage(const std::string& id) {
    auto page = nlohmann::json::parse(R"({"id": "web", "role": "AXWebArea", "children": [
        {"id": "composer", "role": "AXGroup", "children": [
            {"id": "stop", "role": "AXButton", "attributes": {"AXTitle": "Stop response"}},
            {"id": "box", "role": "AXGroup", "children": [
                {"id": "prompt", "role": "AXTextArea", "attributes": {"AXTitle": "Prompt"}}]}]}]})");
    page["attributes"]["AXURL"] = {{"url", "https://claude.ai/epitaxy/" + id}};
    return page;
}

nlohmann::json claudeDesktop(const nlohmann::json& page) {
    auto desktop = nlohmann::json::parse(R"({"trusted": true, "apps": [{"pid": 4242,
        "focusedWindow": "start-window", "open": {"then": {"focusWindow": "chat-window"}},
        "windows": [{"id": "start-window", "role": "AXWindow"},
                    {"id": "chat-window", "role": "AXWindow", "children": []}]}]})");
    auto& app = desktop["apps"][0];
    app["bundle"] = claudeBundle;
    app["location"] = claudeLocation;
    // Index 1 is chat-window; start-window has no children, so the page can't be found there.
    app["windows"][1]["children"].push_back(page);
    return desktop;
}

}  // namespace corvel::testing
