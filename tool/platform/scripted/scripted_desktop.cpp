/*
 * Plays a desktop from a JSON description, so that code using the accessibility and workspace
 * interfaces can run against known apps and elements. The constructor builds a tree of nodes per
 * app and indexes them by id; reads hand out handles to those nodes. Setting a value, pressing or
 * opening is recorded as a line of text and may trigger a reaction from the description, which
 * changes what later reads see. State is guarded by mutex_, which methods still hold when they
 * call record; as record locks it again, it has to be recursive.
 */
#include "platform/scripted/scripted_desktop.h"

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace corvel::scripted {

namespace {

// Points at a node without owning it, so the desktop must outlive any use of its handles.
struct Handle final : ax::ElementRef {
    explicit Handle(const void* node, int pid) : node(node), pid(pid) {}
    const void* node;  // none for an app element of a process the desktop does not have
    int pid;
};

// The spellings a description may use for an error; they are matched exactly, case included.
const std::map<std::string, ax::Error>& errorNames() {
    static const std::map<std::string, ax::Error> names{
            {"success", ax::Error::success},
            {"failure", ax::Error::failure},
            {"illegalArgument", ax::Error::illegalArgument},
            {"invalidUIElement", ax::Error::invalidUIElement},
            {"cannotComplete", ax::Error::cannotComplete},
            {"attributeUnsupported", ax::Error::attributeUnsupported},
            {"actionUnsupported", ax::Error::actionUnsupported},
            {"notImplemented", ax::Error::notImplemented},
            {"apiDisabled", ax::Error::apiDisabled},
            {"noValue", ax::Error::noValue},
    };
    return names;
}

// A missing or non-string name takes the fallback, but a string that is not in the table throws,
// so a misspelled error in a description does not pass for a result.
ax::Error errorNamed(const nlohmann::json& name, ax::Error fallback) {
    if (!name.is_string()) return fallback;
    auto it = errorNames().find(name.get<std::string>());
    if (it == errorNames().end()) throw std::runtime_error("unknown error name " + name.dump());
    return it->second;
}

// The member `key` of `object`, or an empty value when there is none.
const nlohmann::json& member(const nlohmann::json& object, const char* key) {
    // Static because a reference to it is returned. A loop over this null value runs zero times,
    // which lets callers iterate over an absent list without a test.
    static const nlohmann::json none;
    if (!object.is_object()) return none;
    auto it = object.find(key);
    return it == object.end() ? none : *it;
}

// Stream formatting drops trailing zeros, so an event reads "sleep 2" where std::to_string would
// give "sleep 2.000000".
std::string seconds(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

std::string describe(const ax::Value& value) {
    // Dumping as JSON quotes the text and escapes line breaks, so an event stays on one line of
    // the events file.
    if (auto text = std::get_if<std::string>(&value)) return nlohmann::json(*text).dump();
    if (auto b = std::get_if<bool>(&value)) return *b ? "true" : "false";
    if (auto url = std::get_if<ax::Url>(&value)) return "url " + url->text;
    return "(other)";
}

}  // namespace

nlohmann::json ScriptedDesktop::load(const std::filesystem::path& file) {
    // Not common/regular_file: a test's desktop description is the suite's own file, of any size.
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot read desktop description " + file.string());
    return nlohmann::json::parse(in);
}

// The sleep function given to `desktop` records the pause and returns at once, so scripted runs do
// not wait. `desktop` refers back to this object, which therefore must stay at its address.
ScriptedDesktop::ScriptedDesktop(const nlohmann::json& description)
    : desktop{*this, *this, [this](double s) { record("sleep " + seconds(s)); }} {
    trusted_ = description.value("trusted", true);
    for (const auto& appDescription : member(description, "apps")) {
        // Nodes keep a pointer to this entry, so apps_ must not move its entries as it grows.
        App& app = apps_.emplace_back();
        app.description = appDescription;
        app.focusedWindow = appDescription.value("focusedWindow", "");
        app.focusedElement = appDescription.value("focusedElement", "");
        // The app itself becomes the root node, with its windows as children. Bundle "a.b" with
        // pid 42 gets the id "app:a.b:42"; two apps with the same bundle and pid would clash and
        // make build throw.
        nlohmann::json root = {{"id", "app:" + appDescription.value("bundle", "") + ":" +
                                              std::to_string(appDescription.value("pid", 0))},
                               {"role", "AXApplication"},
                               {"children", appDescription.value("windows", nlohmann::json::array())}};
        if (appDescription.contains("attributes")) root["attributes"] = appDescription["attributes"];
        app.root = build(root, &app, nullptr);
    }
}

// Builds depth first. `node` is still used after the recursive calls have added more nodes, and
// byId_ and the tree keep pointers, so nodes_ needs stable addresses too.
ScriptedDesktop::Node* ScriptedDesktop::build(const nlohmann::json& description, App* app, Node* parent) {
    Node& node = nodes_.emplace_back();
    // The count already includes this node: a first window without an id, right after the first
    // app's root, becomes "#2". Adding nodes ahead of it in the description shifts that name.
    node.id = description.value("id", "#" + std::to_string(nodes_.size()));
    node.app = app;
    node.parent = parent;
    node.hidden = description.value("hidden", false);
    node.attributes = description.value("attributes", nlohmann::json::object());
    if (description.contains("role") && !node.attributes.contains("AXRole"))
        node.attributes["AXRole"] = description["role"];
    node.description = description;
    // The children live on as nodes of their own; the rest is kept, because set, press and their
    // reactions are looked up in it later.
    node.description.erase("children");
    // References, focus and reactions all go by id across the whole desktop, so a duplicate in
    // another app is refused as well.
    if (!byId_.emplace(node.id, &node).second) throw std::runtime_error("two nodes named " + node.id);
    for (const auto& child : member(description, "children")) node.children.push_back(build(child, app, &node));
    return &node;
}

ScriptedDesktop::Node* ScriptedDesktop::find(const std::string& id) const {
    auto it = byId_.find(id);
    return it == byId_.end() ? nullptr : it->second;
}

// Null has two sources: an element that is not ours or is null, and an app handle without a
// process. Callers that care tell a null element apart by testing `element` itself.
const ScriptedDesktop::Node* ScriptedDesktop::node(const ax::Element& element) const {
    auto handle = dynamic_cast<const Handle*>(element.get());
    return handle ? static_cast<const Node*>(handle->node) : nullptr;
}

// `node` must not be null, since the pid is taken from its app.
ax::Element ScriptedDesktop::handle(Node* node) {
    // A fresh handle per read, as a real backend gives: identity is only by `equal`.
    return std::make_shared<Handle>(node, node->app->description.value("pid", 0));
}

// Maps a described value to the result of a read. Strings and booleans stand for themselves and
// null means noValue. An object is tested for "error", "url", "ref" and "refs" in that order, so
// "error" wins over the others. Anything else, a number for example, succeeds as Other.
ax::Copied ScriptedDesktop::read(const nlohmann::json& value) {
    if (value.is_null()) return {ax::Error::noValue, {}};
    if (value.is_string()) return {ax::Error::success, value.get<std::string>()};
    if (value.is_boolean()) return {ax::Error::success, value.get<bool>()};
    if (value.is_object()) {
        if (value.contains("error")) return {errorNamed(value["error"], ax::Error::failure), {}};
        if (value.contains("url")) return {ax::Error::success, ax::Url{value["url"].get<std::string>()}};
        if (value.contains("ref")) {
            // Looked up at each read and not while building, so a reference may name a node that
            // comes later in the description.
            Node* target = find(value["ref"].get<std::string>());
            if (!target) return {ax::Error::noValue, {}};
            return {ax::Error::success, handle(target)};
        }
        if (value.contains("refs")) {
            std::vector<ax::Element> list;
            // Unknown ids are left out of the list, whereas a single unknown "ref" reads as
            // noValue.
            for (const auto& id : value["refs"])
                if (Node* target = find(id.get<std::string>())) list.push_back(handle(target));
            return {ax::Error::success, std::move(list)};
        }
    }
    return {ax::Error::success, ax::Other{}};
}

bool ScriptedDesktop::isProcessTrusted() {
    std::lock_guard lock(mutex_);
    return trusted_;
}

ax::Element ScriptedDesktop::application(int pid) {
    std::lock_guard lock(mutex_);
    for (auto& app : apps_)
        if (app.description.value("pid", 0) == pid) return handle(app.root);
    // An unknown pid still gets an element. Reading, setting or pressing it then gives
    // cannotComplete, as opposed to illegalArgument for a null element.
    return std::make_shared<Handle>(nullptr, pid);
}

ax::Error ScriptedDesktop::setMessagingTimeout(const ax::Element& element, double s) {
    std::lock_guard lock(mutex_);
    const Node* target = node(element);
    if (!target) return ax::Error::illegalArgument;
    record("timeout " + target->id + " " + seconds(s));
    return ax::Error::success;
}

ax::Copied ScriptedDesktop::copyAttributeValue(const ax::Element& element, const std::string& attribute) {
    std::lock_guard lock(mutex_);
    const Node* target = node(element);
    if (!target) return {element ? ax::Error::cannotComplete : ax::Error::illegalArgument, {}};
    // Described attributes come before the computed ones below, so a description can replace
    // AXChildren or make AXFocusedWindow return an error.
    if (target->attributes.contains(attribute)) return read(target->attributes[attribute]);
    // Hidden children are skipped, so "show" and "hide" reactions make elements appear and vanish
    // between reads. AXWindows gives the same list, but just on an app's root, the node without a
    // parent.
    if (attribute == "AXChildren" || (attribute == "AXWindows" && !target->parent)) {
        std::vector<ax::Element> list;
        for (Node* child : target->children)
            if (!child->hidden) list.push_back(handle(child));
        return {ax::Error::success, std::move(list)};
    }
    if (attribute == "AXParent" && target->parent) return {ax::Error::success, handle(target->parent)};
    if (!target->parent && attribute == "AXFocusedWindow") {
        Node* window = find(target->app->focusedWindow);
        // A focused window that is hidden counts as no focused window.
        if (!window || window->hidden) return {ax::Error::noValue, {}};
        return {ax::Error::success, handle(window)};
    }
    if (!target->parent && attribute == "AXFocusedUIElement") {
        Node* focused = find(target->app->focusedElement);
        if (!focused) return {ax::Error::noValue, {}};
        return {ax::Error::success, handle(focused)};
    }
    return {ax::Error::noValue, {}};
}

ax::Error ScriptedDesktop::setAttributeValue(const ax::Element& element, const std::string& attribute,
                                             const ax::Value& value) {
    std::lock_guard lock(mutex_);
    // node() hands out const pointers for the reading methods; the nodes themselves are not const,
    // so writing through this one is allowed.
    Node* target = const_cast<Node*>(node(element));
    if (!target) return element ? ax::Error::cannotComplete : ax::Error::illegalArgument;
    // Recorded before the outcome is known, so refused attempts show up in the events too.
    record("set " + target->id + " " + attribute + " " + describe(value));
    // Attributes other than AXValue are not changed here. "setOther" picks the error returned,
    // attributeUnsupported when it is absent.
    if (attribute != "AXValue")
        return errorNamed(target->description.value("setOther", nlohmann::json()), ax::Error::attributeUnsupported);
    ax::Error result = errorNamed(target->description.value("set", nlohmann::json("success")), ax::Error::success);
    if (result != ax::Error::success) return result;
    auto text = std::get_if<std::string>(&value);
    // With "echo" false the call reports success while the value stays as it was, like a field
    // that ignores what is typed into it.
    if (text && target->description.value("echo", true)) target->attributes["AXValue"] = *text;
    // "onValue" maps an exact text to a reaction. It runs after the echo, so a reaction that sets
    // AXValue on this node has the last word.
    if (text && target->description.contains("onValue") && target->description["onValue"].contains(*text))
        react(target->description["onValue"][*text], target->app);
    return result;
}

ax::Error ScriptedDesktop::performAction(const ax::Element& element, const std::string& action) {
    std::lock_guard lock(mutex_);
    Node* target = const_cast<Node*>(node(element));
    if (!target) return element ? ax::Error::cannotComplete : ax::Error::illegalArgument;
    // A plain press of node "ok" is recorded as "press ok"; another action adds its name, and is
    // then refused as unsupported.
    record("press " + target->id + (action == "AXPress" ? "" : " " + action));
    if (action != "AXPress") return ax::Error::actionUnsupported;
    ax::Error result = errorNamed(target->description.value("press", nlohmann::json("success")), ax::Error::success);
    // A press described as failing triggers no reaction.
    if (result == ax::Error::success && target->description.contains("onPress"))
        react(target->description["onPress"], target->app);
    return result;
}

std::optional<int> ScriptedDesktop::pid(const ax::Element& element) {
    std::lock_guard lock(mutex_);
    auto handle = dynamic_cast<const Handle*>(element.get());
    // A handle without a node carries the pid it was asked for, but no such process exists here,
    // so none is reported.
    if (!handle || !handle->node) return std::nullopt;
    return handle->pid;
}

bool ScriptedDesktop::equal(const ax::Element& a, const ax::Element& b) {
    auto left = dynamic_cast<const Handle*>(a.get());
    auto right = dynamic_cast<const Handle*>(b.get());
    if (!left || !right) return false;
    // Two handles for unknown processes both have a null node, and the pid keeps 41 and 42 apart.
    // Fresh handles to one node compare equal.
    return left->node == right->node && left->pid == right->pid;
}

// Called with mutex_ held. Show, hide and attributes reach nodes of any app by id and skip unknown
// ids, while the focus changes apply to `app`. Hide comes after show, so an id in both lists ends
// up hidden.
void ScriptedDesktop::react(const nlohmann::json& reaction, App* app) {
    for (const auto& id : member(reaction, "show"))
        if (Node* n = find(id.get<std::string>())) n->hidden = false;
    for (const auto& id : member(reaction, "hide"))
        if (Node* n = find(id.get<std::string>())) n->hidden = true;
    if (reaction.contains("focusWindow")) app->focusedWindow = reaction["focusWindow"].get<std::string>();
    if (reaction.contains("focusElement")) app->focusedElement = reaction["focusElement"].get<std::string>();
    const nlohmann::json& changes = member(reaction, "attributes");
    if (changes.is_object())
        for (const auto& [id, attributes] : changes.items())
            if (Node* n = find(id))
                for (const auto& [name, value] : attributes.items()) n->attributes[name] = value;
    if (reaction.contains("append")) {
        std::ofstream out(reaction["append"]["path"].get<std::string>(), std::ios::app | std::ios::binary);
        out << reaction["append"]["text"].get<std::string>();
    }
}

// Applies a reaction from outside, to the first app with this bundle or, for an empty `bundle`, to
// the first app of all. Without a match nothing happens.
void ScriptedDesktop::change(const nlohmann::json& reaction, const std::string& bundle) {
    std::lock_guard lock(mutex_);
    for (auto& app : apps_)
        if (bundle.empty() || app.description.value("bundle", "") == bundle) {
            react(reaction, &app);
            return;
        }
}

void ScriptedDesktop::record(std::string event) {
    std::lock_guard lock(mutex_);
    if (!eventsFile_.empty()) {
        // Opened and closed for each event, so a line can be read by another process as soon as
        // record returns. The push comes last because it moves the text away.
        std::ofstream out(eventsFile_, std::ios::app | std::ios::binary);
        out << event << '\n';
    }
    events_.push_back(std::move(event));
}

std::vector<std::string> ScriptedDesktop::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

// An app without a location is passed over, so a later one with the same bundle can still answer.
std::optional<std::filesystem::path> ScriptedDesktop::applicationLocation(const std::string& bundleIdentifier) {
    std::lock_guard lock(mutex_);
    for (const auto& app : apps_)
        if (app.description.value("bundle", "") == bundleIdentifier && app.description.contains("location"))
            return std::filesystem::path(app.description["location"].get<std::string>());
    return std::nullopt;
}

void ScriptedDesktop::open(const std::string& url, const std::filesystem::path& application, bool activates,
                           std::function<void(std::optional<RunningApp>)> completion) {
    std::optional<RunningApp> opened;
    // Decides how the completion is called: "app" passes the opened app, "none" passes nothing,
    // and "never" leaves it uncalled.
    std::string how = "app";
    {
        // The lock ends with this block, before the completion's thread starts, so a completion
        // may call back into the desktop.
        std::lock_guard lock(mutex_);
        record("open " + url + " with " + application.string() + (activates ? " activating" : ""));
        App* target = nullptr;
        // The loop does not stop at a match: of several apps with this location, the last one is
        // used.
        for (auto& app : apps_)
            if (app.description.value("location", "") == application.string()) target = &app;
        if (target) {
            const auto& rules = target->description.value("open", nlohmann::json::object());
            how = rules.value("completion", "app");
            // The reaction runs whatever "completion" says, so the windows can change even when no
            // app is reported.
            if (rules.contains("then")) react(rules["then"], target);
            RunningApp running;
            running.pid = target->description.value("pid", 0);
            // "bundleLocation" comes first and "location" stands in for it; if neither is a
            // string, the field keeps its default.
            auto location = target->description.value("bundleLocation",
                                                      target->description.value("location", nlohmann::json()));
            if (location.is_string()) running.bundleLocation = location.get<std::string>();
            opened = running;
        } else {
            how = "none";
        }
    }
    // The caller gets no sign at all here, which exercises its own time limit.
    if (how == "never") return;
    if (how == "none") opened.reset();
    // The completion comes from another thread, as the real desktop's does.
    std::thread([completion = std::move(completion), opened] { completion(opened); }).detach();
}

std::vector<RunningApp> ScriptedDesktop::runningApplications(const std::string& bundleIdentifier) {
    std::lock_guard lock(mutex_);
    std::vector<RunningApp> running;
    for (const auto& app : apps_) {
        // An app counts as running unless its description says "running": false.
        if (app.description.value("bundle", "") != bundleIdentifier || !app.description.value("running", true))
            continue;
        RunningApp entry;
        entry.pid = app.description.value("pid", 0);
        auto location = app.description.value("bundleLocation", app.description.value("location", nlohmann::json()));
        if (location.is_string()) entry.bundleLocation = location.get<std::string>();
        running.push_back(entry);
    }
    return running;
}

}  // namespace corvel::scripted
