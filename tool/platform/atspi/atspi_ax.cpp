#include "platform/atspi/atspi_ax.h"
#include "common/glib_ptr.h"
#include "platform/process_stat.h"
#include "platform/atspi/x11_keyboard.h"

#include <atspi/atspi.h>
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace corvel::atspi {

namespace {

// ---- RAII for the C handles ----------------------------------------------------------------

using ombrel::GRef;
using ombrel::GUniqueOutPtr;
using ombrel::GUniquePtr;

// Collects the GError of one call and frees it.
using CallError = GUniqueOutPtr<GError>;

// ---- elements ------------------------------------------------------------------------------

// One AT-SPI object, shared by every copy of the handle. An application element of a process
// that has no accessible application holds no object and only its pid.
struct Handle final : ax::ElementRef {
    std::shared_ptr<AtspiAccessible> object;
    int pid = 0;
};

std::shared_ptr<AtspiAccessible> share(AtspiAccessible* owned) {
    return std::shared_ptr<AtspiAccessible>(owned, ombrel::GObjectUnref());
}

ax::Element wrap(AtspiAccessible* owned) {
    if (!owned) return nullptr;
    auto handle = std::make_shared<Handle>();
    handle->object = share(owned);
    return handle;
}

AtspiAccessible* objectOf(const ax::Element& element) {
    auto handle = std::dynamic_pointer_cast<const Handle>(element);
    return handle ? handle->object.get() : nullptr;
}

// ---- reading -------------------------------------------------------------------------------

std::optional<AtspiRole> roleOf(AtspiAccessible* object) {
    CallError error;
    AtspiRole role = atspi_accessible_get_role(object, error.outPtr());
    if (error) return std::nullopt;
    return role;
}

// The object's states; none when the read failed (a live object always has some state).
std::optional<std::vector<AtspiStateType>> statesOf(AtspiAccessible* object) {
    GRef<AtspiStateSet> set(atspi_accessible_get_state_set(object));
    if (!set) return std::nullopt;
    GArray* states = atspi_state_set_get_states(set.get());
    std::vector<AtspiStateType> result;
    if (states) {
        for (guint i = 0; i < states->len; ++i) result.push_back(g_array_index(states, AtspiStateType, i));
        g_array_free(states, TRUE);
    }
    if (result.empty()) return std::nullopt;
    return result;
}

bool has(const std::vector<AtspiStateType>& states, AtspiStateType state) {
    for (AtspiStateType s : states)
        if (s == state) return true;
    return false;
}

bool hasState(AtspiAccessible* object, AtspiStateType state) {
    auto states = statesOf(object);
    return states && has(*states, state);
}

std::optional<std::string> takeText(gchar* owned) {
    GUniquePtr<gchar> text(owned);
    if (!text) return std::nullopt;
    return std::string(text.get());
}

std::vector<ax::Element> childrenOf(AtspiAccessible* object, bool& failed) {
    // A bound on one list, far above what a search takes from it.
    constexpr gint mostChildren = 20000;
    std::vector<ax::Element> children;
    CallError error;
    gint count = atspi_accessible_get_child_count(object, error.outPtr());
    if (error || count < 0) {
        failed = true;
        return children;
    }
    for (gint i = 0; i < count && i < mostChildren; ++i) {
        CallError childError;
        GRef<AtspiAccessible> child(atspi_accessible_get_child_at_index(object, i, childError.outPtr()));
        if (childError || !child) continue;  // a child that went away meanwhile is no child
        children.push_back(wrap(child.release()));
    }
    return children;
}

// The value of one object attribute ("placeholder-text", ...).
std::optional<std::string> objectAttribute(AtspiAccessible* object, const char* name) {
    CallError error;
    GUniquePtr<GHashTable> attributes(atspi_accessible_get_attributes(object, error.outPtr()));
    if (error || !attributes) return std::nullopt;
    auto* value = static_cast<const char*>(g_hash_table_lookup(attributes.get(), name));
    if (!value) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> textContents(AtspiAccessible* object) {
    GRef<AtspiText> text(atspi_accessible_get_text_iface(object));
    if (!text) return std::nullopt;
    CallError error;
    auto contents = takeText(atspi_text_get_text(text.get(), 0, -1, error.outPtr()));
    if (error) return std::nullopt;
    return contents;
}

bool isWindowRole(AtspiRole role) {
    return role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DIALOG;
}

// The deepest focused element below `root` (root excluded), within a bounded search.
AtspiAccessible* focusedBelow(AtspiAccessible* root) {
    constexpr int mostVisited = 4096;
    struct Entry {
        std::shared_ptr<AtspiAccessible> object;
        int depth;
    };
    std::vector<Entry> stack;
    bool failed = false;
    for (auto& child : childrenOf(root, failed))
        stack.push_back({std::static_pointer_cast<const Handle>(child)->object, 1});
    std::shared_ptr<AtspiAccessible> best;
    int bestDepth = 0;
    for (int visited = 0; !stack.empty() && visited < mostVisited; ++visited) {
        Entry entry = stack.back();
        stack.pop_back();
        auto states = statesOf(entry.object.get());
        if (states && has(*states, ATSPI_STATE_FOCUSED) && entry.depth > bestDepth) {
            best = entry.object;
            bestDepth = entry.depth;
        }
        for (auto& child : childrenOf(entry.object.get(), failed))
            stack.push_back({std::static_pointer_cast<const Handle>(child)->object, entry.depth + 1});
    }
    return best ? static_cast<AtspiAccessible*>(g_object_ref(best.get())) : nullptr;
}

// ---- the attribute table --------------------------------------------------------------------

ax::Copied found(ax::Value value) { return {ax::Error::success, std::move(value)}; }
ax::Copied missing() { return {ax::Error::noValue, {}}; }
ax::Copied failedRead() { return {ax::Error::cannotComplete, {}}; }

ax::Copied readRole(AtspiAccessible* object) {
    auto role = roleOf(object);
    if (!role) return failedRead();
    bool multiLine =
            (*role == ATSPI_ROLE_ENTRY || *role == ATSPI_ROLE_TEXT) && hasState(object, ATSPI_STATE_MULTI_LINE);
    return found(roleName(*role, multiLine));
}

ax::Copied readName(AtspiAccessible* object) {
    CallError error;
    auto name = takeText(atspi_accessible_get_name(object, error.outPtr()));
    if (error) return failedRead();
    return name ? found(*name) : missing();
}

ax::Copied readDescription(AtspiAccessible* object) {
    CallError error;
    auto description = takeText(atspi_accessible_get_description(object, error.outPtr()));
    if (error) return failedRead();
    return description ? found(*description) : missing();
}

ax::Copied readPlaceholder(AtspiAccessible* object) {
    auto text = objectAttribute(object, "placeholder-text");
    return text ? found(*text) : missing();
}

// Text contents of the roles that show text as their value.
ax::Copied readValue(AtspiAccessible* object) {
    auto role = readRole(object);
    auto* name = std::get_if<std::string>(&role.value);
    if (!role.ok() || !name) return role;
    if (*name != "AXTextArea" && *name != "AXTextField" && *name != "AXComboBox" && *name != "AXStaticText")
        return {ax::Error::attributeUnsupported, {}};
    auto text = textContents(object);
    return text ? found(*text) : failedRead();
}

ax::Copied readUrl(AtspiAccessible* object) {
    GRef<AtspiDocument> document(atspi_accessible_get_document_iface(object));
    if (!document) return {ax::Error::attributeUnsupported, {}};
    CallError error;
    auto uri = takeText(
            atspi_document_get_document_attribute_value(document.get(), const_cast<gchar*>("URI"), error.outPtr()));
    if (error) return failedRead();
    if (!uri || uri->empty()) return missing();
    return found(ax::Url{*uri});
}

ax::Copied readEnabled(AtspiAccessible* object) {
    auto states = statesOf(object);
    if (!states) return failedRead();
    return found(has(*states, ATSPI_STATE_ENABLED));
}

ax::Copied readParent(AtspiAccessible* object) {
    CallError error;
    GRef<AtspiAccessible> parent(atspi_accessible_get_parent(object, error.outPtr()));
    if (error) return failedRead();
    if (!parent) return missing();
    // An application's parent is the desktop, which is no element of the app.
    if (auto role = roleOf(parent.get()); role && *role == ATSPI_ROLE_DESKTOP_FRAME) return missing();
    return found(wrap(parent.release()));
}

ax::Copied readChildren(AtspiAccessible* object) {
    bool failed = false;
    auto children = childrenOf(object, failed);
    if (failed) return failedRead();
    return found(std::move(children));
}

bool isApplication(AtspiAccessible* object) {
    auto role = roleOf(object);
    return role && *role == ATSPI_ROLE_APPLICATION;
}

ax::Copied readWindows(AtspiAccessible* object) {
    if (!isApplication(object)) return {ax::Error::attributeUnsupported, {}};
    bool failed = false;
    auto children = childrenOf(object, failed);
    if (failed) return failedRead();
    std::vector<ax::Element> windows;
    for (auto& child : children) {
        auto role = roleOf(objectOf(child));
        if (role && isWindowRole(*role)) windows.push_back(child);
    }
    return found(std::move(windows));
}

// The application's focused window: the active one (AT-SPI marks the window that has the
// keyboard as active); while the app is not in front, the first window it shows.
ax::Copied readFocusedWindow(AtspiAccessible* object) {
    auto windows = readWindows(object);
    if (!windows.ok()) return windows;
    ax::Element shown;
    for (auto& window : std::get<std::vector<ax::Element>>(windows.value)) {
        auto states = statesOf(objectOf(window));
        if (!states) continue;
        if (has(*states, ATSPI_STATE_ACTIVE)) return found(window);
        if (!shown && has(*states, ATSPI_STATE_SHOWING)) shown = window;
    }
    return shown ? found(shown) : missing();
}

ax::Copied readFocusedElement(AtspiAccessible* object) {
    if (!isApplication(object)) return {ax::Error::attributeUnsupported, {}};
    auto window = readFocusedWindow(object);
    AtspiAccessible* root = window.ok() ? objectOf(std::get<ax::Element>(window.value)) : object;
    AtspiAccessible* focused = focusedBelow(root);
    return focused ? found(wrap(focused)) : missing();
}

struct AttributeEntry {
    const char* name;
    ax::Copied (*read)(AtspiAccessible*);
};

// What each attribute the actions read is on AT-SPI. "AXHelp" has no counterpart in the
// accessibility interface this desktop offers and reads as unsupported.
constexpr AttributeEntry attributes[] = {
        {"AXRole", readRole},
        {"AXTitle", readName},
        {"AXDescription", readDescription},
        {"AXPlaceholderValue", readPlaceholder},
        {"AXValue", readValue},
        {"AXURL", readUrl},
        {"AXEnabled", readEnabled},
        {"AXParent", readParent},
        {"AXChildren", readChildren},
        {"AXWindows", readWindows},
        {"AXFocusedWindow", readFocusedWindow},
        {"AXFocusedUIElement", readFocusedElement},
};

// ---- the role table -------------------------------------------------------------------------

struct RoleEntry {
    AtspiRole role;
    const char* name;
    const char* multiLineName;  // for entries that take several lines; null when the same
};

constexpr RoleEntry roles[] = {
        {ATSPI_ROLE_APPLICATION, "AXApplication", nullptr},
        {ATSPI_ROLE_FRAME, "AXWindow", nullptr},
        {ATSPI_ROLE_WINDOW, "AXWindow", nullptr},
        {ATSPI_ROLE_DIALOG, "AXWindow", nullptr},
        {ATSPI_ROLE_DOCUMENT_WEB, "AXWebArea", nullptr},
        {ATSPI_ROLE_PUSH_BUTTON, "AXButton", nullptr},
        {ATSPI_ROLE_ENTRY, "AXTextField", "AXTextArea"},
        {ATSPI_ROLE_TEXT, "AXTextField", "AXTextArea"},
        {ATSPI_ROLE_COMBO_BOX, "AXComboBox", nullptr},
        {ATSPI_ROLE_LIST, "AXList", nullptr},
        {ATSPI_ROLE_LIST_BOX, "AXList", nullptr},
        {ATSPI_ROLE_LIST_ITEM, "AXListBoxOption", nullptr},
        {ATSPI_ROLE_TABLE_ROW, "AXRow", nullptr},
        {ATSPI_ROLE_TREE_ITEM, "AXRow", nullptr},
        {ATSPI_ROLE_GROUPING, "AXGroup", nullptr},
        {ATSPI_ROLE_PANEL, "AXGroup", nullptr},
        {ATSPI_ROLE_SECTION, "AXGroup", nullptr},
        {ATSPI_ROLE_FORM, "AXGroup", nullptr},
        {ATSPI_ROLE_LANDMARK, "AXGroup", nullptr},
        {ATSPI_ROLE_PARAGRAPH, "AXGroup", nullptr},
        {ATSPI_ROLE_FILLER, "AXGroup", nullptr},
        {ATSPI_ROLE_STATIC, "AXStaticText", nullptr},
        {ATSPI_ROLE_LABEL, "AXStaticText", nullptr},
};

// ---- typing ---------------------------------------------------------------------------------

AtspiAccessible* applicationOf(int pid);

// Waits until the field shows `text`. The field is given one call time-out to show each next
// piece of it: the wait ends when it shows the whole text, or when it has shown nothing new for
// `stepMilliseconds`, and never lasts longer than one such step per character and one more.
bool showsText(AtspiAccessible* object, const std::string& text, int stepMilliseconds) {
    using clock = std::chrono::steady_clock;
    const auto step = std::chrono::milliseconds(stepMilliseconds);
    const auto characters = g_utf8_strlen(text.c_str(), -1);
    const auto last = clock::now() + step * (characters + 1);
    auto deadline = std::min(clock::now() + step, last);
    std::size_t shown = 0;  // bytes of `text` the field already showed at its start
    while (true) {
        if (auto now = textContents(object)) {
            if (*now == text) return true;
            // Keys land one by one: a longer start of the text is progress.
            if (now->size() > shown && text.compare(0, now->size(), *now) == 0) {
                shown = now->size();
                deadline = std::min(clock::now() + step, last);
            }
        }
        if (clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The frame (window) that shows `object`: up its parents; where the walk does not get there (a
// web page's content lives in a process of its own), the one window its app shows.
AtspiAccessible* frameOf(AtspiAccessible* object, AtspiAccessible* application) {
    GRef<AtspiAccessible> current(static_cast<AtspiAccessible*>(g_object_ref(object)));
    for (int level = 0; current && level < 64; ++level) {
        auto role = roleOf(current.get());
        if (role && isWindowRole(*role)) return current.release();
        CallError error;
        GRef<AtspiAccessible> parent(atspi_accessible_get_parent(current.get(), error.outPtr()));
        if (error) break;
        current = std::move(parent);
    }
    if (!application) return nullptr;
    auto windows = readWindows(application);
    if (!windows.ok()) return nullptr;
    AtspiAccessible* shown = nullptr;
    for (auto& window : std::get<std::vector<ax::Element>>(windows.value)) {
        if (!hasState(objectOf(window), ATSPI_STATE_SHOWING)) continue;
        if (shown) return nullptr;  // two windows: no telling which one shows the field
        shown = objectOf(window);
    }
    return shown ? static_cast<AtspiAccessible*>(g_object_ref(shown)) : nullptr;
}

// Whether the field has the keyboard focus inside its window and that window is the active one.
bool focusedIn(AtspiAccessible* field, AtspiAccessible* frame) {
    return hasState(field, ATSPI_STATE_FOCUSED) && hasState(frame, ATSPI_STATE_ACTIVE);
}

// How long the field's window may take to come to the front, and the field to take the focus.
constexpr int focusMilliseconds = 2000;

// Types `text` into the field as keys, which go to whatever window has the keyboard focus: the
// field's window is brought to the front first, each key goes out only while the field holds
// the focus in that window, and the focus goes back to the window that had it. Where the focus
// cannot be confirmed, nothing (more) is typed.
ax::Error typeInto(AtspiAccessible* object, AtspiAccessible* application, const std::string& text,
                   int stepMilliseconds) {
    // Under Wayland, X clients neither see nor steer the focus: keys might land anywhere.
    if (x11::waylandSession()) return ax::Error::attributeUnsupported;
    auto keyboard = x11::Keyboard::open();
    if (!keyboard) return ax::Error::attributeUnsupported;
    GRef<AtspiAccessible> frame(frameOf(object, application));
    if (!frame) return ax::Error::cannotComplete;
    CallError pidError;
    guint pid = atspi_accessible_get_process_id(frame.get(), pidError.outPtr());
    auto title = readName(frame.get());
    auto* titleText = std::get_if<std::string>(&title.value);
    if (pidError || pid == 0 || !title.ok() || !titleText) return ax::Error::cannotComplete;
    auto window = keyboard->windowOf(static_cast<int>(pid), *titleText);
    if (!window) return ax::Error::cannotComplete;

    // From here on the focus goes back wherever the typing ends.
    struct GiveBack {
        x11::Keyboard& keyboard;
        x11::Keyboard::Focus before;
        unsigned long window;
        bool moved;
        ~GiveBack() {
            if (moved) keyboard.giveBack(before, window, focusMilliseconds);
        }
    } back{*keyboard, keyboard->focus(), *window, !keyboard->holdsFocus(*window)};
    if (!keyboard->activate(*window, focusMilliseconds)) return ax::Error::cannotComplete;

    GRef<AtspiComponent> component(atspi_accessible_get_component_iface(object));
    CallError focusError;
    if (!atspi_component_grab_focus(component.get(), focusError.outPtr()) || focusError)
        return ax::Error::cannotComplete;
    auto waitUntil = [](int milliseconds, auto ready) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (!ready()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    };
    if (!waitUntil(focusMilliseconds, [&] { return focusedIn(object, frame.get()); })) return ax::Error::cannotComplete;

    auto current = textContents(object);
    if (!current) return ax::Error::cannotComplete;
    if (!current->empty()) {
        GRef<AtspiText> contents(atspi_accessible_get_text_iface(object));
        CallError selectError;
        gint length = static_cast<gint>(g_utf8_strlen(current->c_str(), -1));
        if (!atspi_text_set_selection(contents.get(), 0, 0, length, selectError.outPtr()) || selectError)
            return ax::Error::cannotComplete;
    }
    // One key at a time, each once the one before it shows in the field.
    for (const gchar* at = text.c_str(); *at; at = g_utf8_next_char(at)) {
        if (!focusedIn(object, frame.get())) return ax::Error::cannotComplete;
        if (!keyboard->type(g_utf8_get_char(at), *window)) return ax::Error::cannotComplete;
        const std::string typed = text.substr(0, static_cast<std::size_t>(g_utf8_next_char(at) - text.c_str()));
        if (!waitUntil(stepMilliseconds, [&] { return textContents(object) == typed; }))
            return ax::Error::cannotComplete;
    }
    return ax::Error::success;
}

// Puts `text` into an editable field: through its editable-text interface when it has one,
// else by typing it (see `typeInto`). Either way the value counts as set only once the field
// shows it.
ax::Error enterText(AtspiAccessible* object, const std::string& text, int stepMilliseconds) {
    if (GRef<AtspiEditableText> editable{atspi_accessible_get_editable_text_iface(object)}) {
        CallError error;
        gboolean done = atspi_editable_text_set_text_contents(editable.get(), text.c_str(), error.outPtr());
        if (error || !done) return ax::Error::cannotComplete;
        return showsText(object, text, stepMilliseconds) ? ax::Error::success : ax::Error::cannotComplete;
    }
    GRef<AtspiText> contents(atspi_accessible_get_text_iface(object));
    GRef<AtspiComponent> component(atspi_accessible_get_component_iface(object));
    if (!contents || !component || !hasState(object, ATSPI_STATE_EDITABLE)) return ax::Error::attributeUnsupported;
    CallError pidError;
    guint pid = atspi_accessible_get_process_id(object, pidError.outPtr());
    GRef<AtspiAccessible> application(pidError ? nullptr : applicationOf(static_cast<int>(pid)));
    return typeInto(object, application.get(), text, stepMilliseconds);
}

// ---- the bus check --------------------------------------------------------------------------

// Runs `work` on a thread of its own and waits for it at most `milliseconds`; false when it
// did not finish in time (the thread is then left to end on its own).
bool within(int milliseconds, std::function<bool()> work) {
    auto task = std::make_shared<std::packaged_task<bool()>>(std::move(work));
    auto result = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    if (result.wait_for(std::chrono::milliseconds(milliseconds)) != std::future_status::ready) return false;
    return result.get();
}

// The session bus's address as D-Bus clients find it, without starting a bus.
std::optional<std::string> sessionBusAddress() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return std::string(address);
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        std::string socket = std::string(runtime) + "/bus";
        if (g_file_test(socket.c_str(), G_FILE_TEST_EXISTS)) return "unix:path=" + socket;
    }
    return std::nullopt;
}

GRef<GDBusConnection> connectBus(const std::string& address) {
    CallError error;
    GRef<GDBusConnection> connection(g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, error.outPtr()));
    if (error) return nullptr;
    return connection;
}

GUniquePtr<GVariant> call(GDBusConnection* bus, const char* destination, const char* path, const char* interface,
                          const char* method, GVariant* arguments, const char* replyType, int milliseconds) {
    CallError error;
    GUniquePtr<GVariant> reply(g_dbus_connection_call_sync(bus, destination, path, interface, method, arguments,
                                                           G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE,
                                                           milliseconds, nullptr, error.outPtr()));
    if (error) return nullptr;
    return reply;
}

// The accessibility bus's address, once that bus and its registry have answered.
std::optional<std::string> answeringBus() {
    std::string address;
    if (const char* own = std::getenv("AT_SPI_BUS_ADDRESS"); own && *own) {
        address = own;
    } else {
        auto session = sessionBusAddress();
        if (!session) return std::nullopt;
        auto bus = connectBus(*session);
        if (!bus) return std::nullopt;
        auto reply = call(bus.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, "(s)",
                          AtspiAx::connectMilliseconds);
        if (!reply) return std::nullopt;
        const gchar* text = nullptr;
        g_variant_get(reply.get(), "(&s)", &text);
        if (!text || !*text) return std::nullopt;
        address = text;
    }
    auto a11y = connectBus(address);
    if (!a11y) return std::nullopt;
    auto reply =
            call(a11y.get(), "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
                 "org.freedesktop.DBus.Properties", "Get",
                 g_variant_new("(ss)", "org.a11y.atspi.Accessible", "ChildCount"), "(v)", AtspiAx::connectMilliseconds);
    if (!reply) return std::nullopt;
    return address;
}

// ---- processes ------------------------------------------------------------------------------

std::optional<int> parentProcess(int pid) {
    auto stat = processStat(pid);
    if (!stat || stat->parent <= 1) return std::nullopt;
    return stat->parent;
}

AtspiAccessible* registeredApplication(int pid) {
    GRef<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) return nullptr;
    bool failed = false;
    for (auto& app : childrenOf(desktop.get(), failed)) {
        AtspiAccessible* object = objectOf(app);
        CallError error;
        guint appPid = atspi_accessible_get_process_id(object, error.outPtr());
        if (!error && static_cast<int>(appPid) == pid) return static_cast<AtspiAccessible*>(g_object_ref(object));
    }
    return nullptr;
}

// The accessible application of process `pid`. A web view's content lives in a process of its
// own below the app's process; its elements belong to the app's accessible application.
AtspiAccessible* applicationOf(int pid) {
    std::optional<int> process = pid;
    for (int level = 0; process && level < 4; ++level, process = parentProcess(*process))
        if (AtspiAccessible* app = registeredApplication(*process)) return app;
    return nullptr;
}

}  // namespace

std::string roleName(int atspiRole, bool multiLine) {
    for (const auto& entry : roles) {
        if (entry.role != atspiRole) continue;
        return multiLine && entry.multiLineName ? entry.multiLineName : entry.name;
    }
    return "AXUnknown";
}

bool AtspiAx::connected() {
    if (ready_) return *ready_;
    ready_ = false;
    auto address = std::make_shared<std::optional<std::string>>();
    // Every step is bounded: a bus that does not answer is a missing bus.
    if (!within(3 * connectMilliseconds, [address] {
            *address = answeringBus();
            return address->has_value();
        }))
        return false;
    // libatspi asks the session bus without a time-out unless it is told the address.
    const char* before = std::getenv("AT_SPI_BUS_ADDRESS");
    std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    setenv("AT_SPI_BUS_ADDRESS", address->value().c_str(), 1);
    bool started = within(connectMilliseconds, [] { return atspi_init() >= 0; });
    if (saved)
        setenv("AT_SPI_BUS_ADDRESS", saved->c_str(), 1);
    else
        unsetenv("AT_SPI_BUS_ADDRESS");
    if (!started) return false;
    atspi_set_timeout(callMilliseconds_, callMilliseconds_);
    ready_ = true;
    return true;
}

bool AtspiAx::isProcessTrusted() { return connected(); }

ax::Element AtspiAx::application(int pid) {
    auto handle = std::make_shared<Handle>();
    handle->pid = pid;
    if (pid <= 0 || !connected()) return handle;
    if (AtspiAccessible* app = applicationOf(pid)) handle->object = share(app);
    return handle;
}

bool AtspiAx::showsWindow(int pid) {
    if (pid <= 0 || !connected()) return false;
    GRef<AtspiAccessible> app(registeredApplication(pid));
    if (!app) return false;
    auto windows = readWindows(app.get());
    if (!windows.ok()) return false;
    for (auto& window : std::get<std::vector<ax::Element>>(windows.value))
        if (hasState(objectOf(window), ATSPI_STATE_SHOWING)) return true;
    return false;
}

ax::Error AtspiAx::setMessagingTimeout(const ax::Element& element, double seconds) {
    if (!element) return ax::Error::illegalArgument;
    if (!connected()) return ax::Error::apiDisabled;
    if (!(seconds >= 0)) return ax::Error::illegalArgument;
    // Zero means the platform's default, as it does for an AX element.
    callMilliseconds_ = seconds == 0 ? defaultCallMilliseconds : static_cast<int>(seconds * 1000 + 0.5);
    if (callMilliseconds_ < 1) callMilliseconds_ = 1;
    atspi_set_timeout(callMilliseconds_, callMilliseconds_);
    return ax::Error::success;
}

ax::Copied AtspiAx::copyAttributeValue(const ax::Element& element, const std::string& attribute) {
    if (!element) return {ax::Error::illegalArgument, {}};
    if (!connected()) return {ax::Error::apiDisabled, {}};
    AtspiAccessible* object = objectOf(element);
    if (!object) return {ax::Error::invalidUIElement, {}};
    for (const auto& entry : attributes)
        if (attribute == entry.name) return entry.read(object);
    return {ax::Error::attributeUnsupported, {}};
}

ax::Error AtspiAx::setAttributeValue(const ax::Element& element, const std::string& attribute, const ax::Value& value) {
    if (!element) return ax::Error::illegalArgument;
    if (!connected()) return ax::Error::apiDisabled;
    AtspiAccessible* object = objectOf(element);
    if (!object) return ax::Error::invalidUIElement;
    // "AXManualAccessibility" (asking an app to build its tree) has no AT-SPI counterpart: apps
    // here expose their tree once accessibility is on.
    if (attribute != "AXValue") return ax::Error::attributeUnsupported;
    auto* text = std::get_if<std::string>(&value);
    if (!text) return ax::Error::illegalArgument;
    return enterText(object, *text, callMilliseconds_);
}

ax::Error AtspiAx::performAction(const ax::Element& element, const std::string& action) {
    if (!element) return ax::Error::illegalArgument;
    if (!connected()) return ax::Error::apiDisabled;
    AtspiAccessible* object = objectOf(element);
    if (!object) return ax::Error::invalidUIElement;
    if (action != "AXPress") return ax::Error::actionUnsupported;
    // The press is the element's default action, the first it lists.
    GRef<AtspiAction> actions(atspi_accessible_get_action_iface(object));
    if (!actions) return ax::Error::actionUnsupported;
    CallError error;
    gboolean done = atspi_action_do_action(actions.get(), 0, error.outPtr());
    return !error && done ? ax::Error::success : ax::Error::cannotComplete;
}

std::optional<int> AtspiAx::pid(const ax::Element& element) {
    auto handle = std::dynamic_pointer_cast<const Handle>(element);
    if (!handle || !connected()) return std::nullopt;
    if (!handle->object) return std::nullopt;
    CallError error;
    guint pid = atspi_accessible_get_process_id(handle->object.get(), error.outPtr());
    if (error || pid == 0) return std::nullopt;
    return static_cast<int>(pid);
}

bool AtspiAx::equal(const ax::Element& a, const ax::Element& b) {
    auto left = std::dynamic_pointer_cast<const Handle>(a);
    auto right = std::dynamic_pointer_cast<const Handle>(b);
    if (!left || !right) return false;
    if (left == right) return true;
    if (!left->object || !right->object) return !left->object && !right->object && left->pid == right->pid;
    // An AT-SPI object is named by its owner's bus name and its object path.
    auto* l = ATSPI_OBJECT(left->object.get());
    auto* r = ATSPI_OBJECT(right->object.get());
    if (l == r) return true;
    if (!l->app || !r->app || !l->path || !r->path || !l->app->bus_name || !r->app->bus_name) return false;
    return g_strcmp0(l->app->bus_name, r->app->bus_name) == 0 && g_strcmp0(l->path, r->path) == 0;
}

}  // namespace corvel::atspi
