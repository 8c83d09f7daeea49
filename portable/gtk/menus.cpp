// The menu bar: the app's actions (hide, quit, the editing commands, minimize,
// close) and the menus and shortcuts that run them.
#include "portable_window.h"

namespace kivo {

// Registers each command as an action on the application, then builds a menu model whose items
// name those actions, and gives each its shortcut. A menu choice or a shortcut activates the
// action, whose handler calls the stored function with this window. The functions read web_ and
// window_ only when they run, so this can come before buildWindow, which needs the menu_ left
// here.
void PortableWindow::buildMenus() {
    struct Action {
        // Without the prefix the menus use: "copy" here is "app.copy" there, because the action is
        // added to the application's map. The two spellings must match, or the item has no action
        // to run.
        const char* name;
        void (*run)(PortableWindow*);
    };
    // "hide" and "minimize" do the same thing, and "quit" and "close" both go through terminate,
    // as the window's own close button does.
    static const Action actions[] = {
            {"hide", [](PortableWindow* w) { gtk_window_minimize(w->window_); }},
            {"quit", [](PortableWindow* w) { w->terminate(); }},
            {"undo",
             [](PortableWindow* w) { webkit_web_view_execute_editing_command(w->web_, WEBKIT_EDITING_COMMAND_UNDO); }},
            {"redo",
             [](PortableWindow* w) { webkit_web_view_execute_editing_command(w->web_, WEBKIT_EDITING_COMMAND_REDO); }},
            {"cut",
             [](PortableWindow* w) { webkit_web_view_execute_editing_command(w->web_, WEBKIT_EDITING_COMMAND_CUT); }},
            {"copy",
             [](PortableWindow* w) { webkit_web_view_execute_editing_command(w->web_, WEBKIT_EDITING_COMMAND_COPY); }},
            {"paste",
             [](PortableWindow* w) { webkit_web_view_execute_editing_command(w->web_, WEBKIT_EDITING_COMMAND_PASTE); }},
            {"select-all",
             [](PortableWindow* w) {
                 webkit_web_view_execute_editing_command(w->web_, WEBKIT_EDITING_COMMAND_SELECT_ALL);
             }},
            {"minimize", [](PortableWindow* w) { gtk_window_minimize(w->window_); }},
            {"close", [](PortableWindow* w) { w->terminate(); }},
    };
    using Bound = std::pair<PortableWindow*, void (*)(PortableWindow*)>;
    // Each action gets its own Bound, the window paired with the function to run, so one handler
    // serves the whole table.
    for (const auto& action : actions) {
        auto simple = ombrel::adoptGRef(g_simple_action_new(action.name, nullptr));
        GCallback activate = G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
            auto* bound = static_cast<Bound*>(data);
            bound->second(bound->first);
        });
        // The connection owns the Bound and deletes it when the action goes away.
        g_signal_connect_data(
                simple.get(), "activate", activate, new Bound(this, action.run),
                [](gpointer data, GClosure*) { delete static_cast<Bound*>(data); }, GConnectFlags(0));
        // The map takes its own reference, so the action outlives simple, which is released at the
        // end of this pass.
        g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(simple.get()));
    }

    struct Item {
        const char* title;
        const char* action;
        const char* accel;
    };
    struct Menu {
        const char* title;
        std::vector<Item> items;
    };
    const Menu menus[] = {
            {"옴브렐 키보데스크",
             {{"가리기", "app.hide", "<Control>h"}, {"옴브렐 키보데스크 종료", "app.quit", "<Control>q"}}},
            {"편집",
             {{"실행 취소", "app.undo", "<Control>z"},
              {"다시 실행", "app.redo", "<Control><Shift>z"},
              {"잘라내기", "app.cut", "<Control>x"},
              {"복사", "app.copy", "<Control>c"},
              {"붙여넣기", "app.paste", "<Control>v"},
              {"모두 선택", "app.select-all", "<Control>a"}}},
            {"윈도우", {{"최소화", "app.minimize", "<Control>m"}, {"닫기", "app.close", "<Control>w"}}},
    };
    auto bar = ombrel::adoptGRef(g_menu_new());
    for (const auto& menu : menus) {
        auto submenu = ombrel::adoptGRef(g_menu_new());
        for (const auto& item : menu.items) {
            g_menu_append(submenu.get(), item.title, item.action);
            // A null-terminated list, here with one entry; setting it replaces the shortcuts the
            // action had before.
            const char* accels[] = {item.accel, nullptr};
            gtk_application_set_accels_for_action(app_, item.action, accels);
        }
        // The bar keeps its own reference to the submenu.
        g_menu_append_submenu(bar.get(), menu.title, G_MENU_MODEL(submenu.get()));
    }
    menu_ = std::move(bar);  // shown by the window's own bar (buildWindow)
}

}  // namespace kivo
