// An in-memory desktop described as data, for the tests: apps with their windows and element
// trees, failing reads, results of actions and reactions (a press that opens a menu, a value
// that makes a list appear, an open that focuses a window). It records what was pressed, set,
// opened and slept, in order.
//
// Description (JSON):
//   {"trusted": true,
//    "apps": [{"bundle": "...", "location": "/path", "pid": 42,
//              "running": true,                        // listed by runningApplications
//              "bundleLocation": "/path" | null,       // what the running app reports; default location
//              "focusedWindow": "id", "focusedElement": "id",
//              "open": {"completion": "app" | "none" | "never", "then": reaction},
//              "windows": [node, ...]}]}
//   node: {"id": "...", "role": "AXButton", "hidden": false,
//          "attributes": {"AXTitle": value, ...},      // shown in place of computed ones
//          "press": "success" | error name, "onPress": reaction,
//          "set": "success" | error name,             // answer to setting "AXValue"
//          "echo": true,                              // whether a set "AXValue" is kept
//          "onValue": {"typed text": reaction},
//          "children": [node, ...]}
//   value: "text" | true | 3 (another type) | {"url": "..."} | {"error": "cannotComplete"}
//          | {"ref": "id"} | {"refs": ["id", ...]} | null (no value)
//   reaction: {"show": ["id"], "hide": ["id"], "focusWindow": "id", "focusElement": "id",
//              "attributes": {"id": {"AXEnabled": false}}, "append": {"path": "...", "text": "..."}}
// "AXRole", "AXChildren" (the shown children), "AXParent", "AXWindows" and the app's
// "AXFocusedWindow" and "AXFocusedUIElement" are computed unless a node's attributes give them.
#pragma once

#include "platform/desktop.h"

#include <nlohmann/json.hpp>

#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace corvel::scripted {

class ScriptedDesktop final : public ax::Ax, public Workspace {
public:
    explicit ScriptedDesktop(const nlohmann::json& description);
    // Reads the description from a file; throws std::runtime_error when it cannot.
    static nlohmann::json load(const std::filesystem::path& file);

    // Every event in order: "open <url> with <location>[ activating]", "press <id>",
    // "set <id> <attribute> <value>", "timeout <id> <seconds>", "sleep <seconds>".
    std::vector<std::string> events() const;
    // Applies a reaction from outside, as if the user had changed the desktop; `bundle` picks the
    // app whose focus the reaction moves (the first app when empty).
    void change(const nlohmann::json& reaction, const std::string& bundle = {});
    // Also appends each event, as one line, to this file at once.
    void recordTo(std::filesystem::path file) { eventsFile_ = std::move(file); }

    bool isProcessTrusted() override;
    ax::Element application(int pid) override;
    ax::Error setMessagingTimeout(const ax::Element& element, double seconds) override;
    ax::Copied copyAttributeValue(const ax::Element& element, const std::string& attribute) override;
    ax::Error setAttributeValue(const ax::Element& element, const std::string& attribute,
                                const ax::Value& value) override;
    ax::Error performAction(const ax::Element& element, const std::string& action) override;
    std::optional<int> pid(const ax::Element& element) override;
    bool equal(const ax::Element& a, const ax::Element& b) override;

    std::optional<std::filesystem::path> applicationLocation(const std::string& bundleIdentifier) override;
    void open(const std::string& url, const std::filesystem::path& application, bool activates,
              std::function<void(std::optional<RunningApp>)> completion) override;
    std::vector<RunningApp> runningApplications(const std::string& bundleIdentifier) override;

    Desktop desktop;  // this desktop, with sleeps that are only recorded

private:
    struct App;
    struct Node {
        std::string id;
        App* app = nullptr;
        Node* parent = nullptr;  // none for an app's root
        std::vector<Node*> children;
        bool hidden = false;
        nlohmann::json attributes = nlohmann::json::object();
        nlohmann::json description;  // press, set, echo, onPress, onValue
    };
    struct App {
        nlohmann::json description;
        Node* root = nullptr;
        std::string focusedWindow;
        std::string focusedElement;
    };

    Node* build(const nlohmann::json& node, App* app, Node* parent);
    Node* find(const std::string& id) const;
    const Node* node(const ax::Element& element) const;
    ax::Element handle(Node* node);
    ax::Copied read(const nlohmann::json& value);
    void react(const nlohmann::json& reaction, App* app);
    void record(std::string event);

    mutable std::recursive_mutex mutex_;
    bool trusted_ = true;
    std::deque<Node> nodes_;
    std::deque<App> apps_;
    std::map<std::string, Node*> byId_;
    std::vector<std::string> events_;
    std::filesystem::path eventsFile_;
};

}  // namespace corvel::scripted
