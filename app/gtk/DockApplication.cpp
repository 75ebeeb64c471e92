/*
 * Builds the menu bar and shortcuts around a GtkApplication and runs its main loop. Once run()
 * starts it, the startup signal leads to buildMenus(), and the first activation then calls
 * onStarted. Menu items and shortcuts both trigger named actions, whose handlers either act on the
 * active window or call onReloadRequested or onQuitRequested for the owner to decide. Callbacks
 * left empty are skipped; onStarted has to be set before the first activation to have an effect.
 */
#include "app/gtk/DockApplication.h"

#include <webkit2/webkit2.h>

#include <utility>
#include "BuildConfig.h"
#include "platform/Translation.h"

namespace torvane::gtk {
namespace {

constexpr const char* applicationName = "Torvane Desktop";
constexpr const char* aboutCopyright = "© 2026 Torvane";
constexpr const char* aboutLicence = trNoop(
    "All rights reserved. This program grants no license; use it under the agreement through which you receive "
    "the Torvane management service.\n\nIt contains a copy of the GCC C++ runtime, GPL-3+ with the GCC Runtime "
    "Library Exception 3.1.");

// The action carries the "app." prefix of the application's action group, while buildMenus()
// registers the bare name: "app.quit" here reaches the action "quit". If the two differ, the
// shortcut does nothing.
struct Shortcut {
    const char* action;
    const char* accelerator;  // one is enough for each
};
// The usual desktop shortcuts; Redo is Shift+Ctrl+Z as in GTK's own editors.
constexpr Shortcut shortcuts[] = {
    {"app.quit", "<Primary>q"},       {"app.undo", "<Primary>z"},   {"app.redo", "<Primary><Shift>z"},
    {"app.cut", "<Primary>x"},        {"app.copy", "<Primary>c"},   {"app.paste", "<Primary>v"},
    {"app.select-all", "<Primary>a"}, {"app.reload", "<Primary>r"}, {"app.minimize", "<Primary>m"},
    {"app.close", "<Primary>w"},
};

// Returns a new menu whose reference belongs to the caller; appendSubmenu() takes that reference
// over.
GMenu* section(std::initializer_list<std::pair<const char*, const char*>> items) {
    GMenu* menu = g_menu_new();
    for (const auto& [label, action] : items) g_menu_append(menu, label, action);
    return menu;
}

// Consumes the sections: the submenu takes its own reference to each, then the one from section()
// is dropped, so callers must not use or release them afterwards.
void appendSubmenu(GMenu* bar, const char* label, std::initializer_list<GMenu*> sections) {
    auto submenu = adoptGRef(g_menu_new());
    for (GMenu* part : sections) {
        g_menu_append_section(submenu.get(), nullptr, G_MENU_MODEL(part));
        g_object_unref(part);
    }
    g_menu_append_submenu(bar, label, G_MENU_MODEL(submenu.get()));
}

}  // namespace

DockApplication::DockApplication(GRefPtr<GtkApplication> ui) : ui_(std::move(ui)) {
    g_set_application_name(applicationName);
    g_signal_connect(ui_.get(), "startup", G_CALLBACK(onStartup), this);
    g_signal_connect(ui_.get(), "activate", G_CALLBACK(onLaunched), this);
}

// The handlers hold a raw pointer to this object, and other references can keep the GtkApplication
// alive longer; disconnecting keeps a later signal from reaching a destroyed object.
DockApplication::~DockApplication() { g_signal_handlers_disconnect_by_data(ui_.get(), this); }

int DockApplication::run() {
    // Closing the window leaves the process running until the primary ends it.
    g_application_hold(G_APPLICATION(ui_.get()));
    return g_application_run(G_APPLICATION(ui_.get()), 0, nullptr);
}

// Ends the loop despite the hold taken in run(), which nothing here releases.
void DockApplication::quit() { g_application_quit(G_APPLICATION(ui_.get())); }

// GTK emits startup once and before activate, so the menu bar is in place by the time onStarted
// runs.
void DockApplication::onStartup(GApplication*, gpointer self) { static_cast<DockApplication*>(self)->buildMenus(); }

void DockApplication::onLaunched(GApplication*, gpointer data) {
    auto* self = static_cast<DockApplication*>(data);
    // exchange returns the old value: false on the first activation, which goes on, and true on
    // later ones, which stop here.
    if (std::exchange(self->started_, true)) return;
    if (self->onStarted) self->onStarted();
}

// The focused widget of the active window decides where the command goes: a web view takes it by
// WebKit's command name, an editable GTK widget gets the matching clipboard or selection call, and
// anything else ignores it.
void DockApplication::runEditingCommand(const char* command) {
    GtkWindow* window = gtk_application_get_active_window(ui_.get());
    GtkWidget* focus = window ? gtk_window_get_focus(window) : nullptr;
    if (focus && WEBKIT_IS_WEB_VIEW(focus)) {
        webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(focus), command);
        return;
    }
    if (!focus || !GTK_IS_EDITABLE(focus)) return;
    auto* editable = GTK_EDITABLE(focus);
    std::string_view name(command);
    // The string_view compares text, not pointers. Undo and Redo match none of these names, so
    // they do nothing in a GTK entry.
    if (name == WEBKIT_EDITING_COMMAND_CUT) gtk_editable_cut_clipboard(editable);
    if (name == WEBKIT_EDITING_COMMAND_COPY) gtk_editable_copy_clipboard(editable);
    if (name == WEBKIT_EDITING_COMMAND_PASTE) gtk_editable_paste_clipboard(editable);
    if (name == WEBKIT_EDITING_COMMAND_SELECT_ALL) gtk_editable_select_region(editable, 0, -1);
}

void DockApplication::buildMenus() {
    using Self = DockApplication;
    // The handlers capture nothing and so convert to plain function pointers. The table is static
    // because the signal handler below still reads it after buildMenus() has returned.
    struct Entry {
        const char* name;
        void (*handler)(Self&);
    };
    static constexpr Entry entries[] = {
        {"about",
         [](Self& self) {
             GtkWindow* parent = gtk_application_get_active_window(self.ui_.get());
             // The package's terms (its copyright file). No website line: the project has no
             // site of its own, only each organization's server.
             gtk_show_about_dialog(parent, "program-name", applicationName, "version", build::Version, "logo-icon-name",
                                   build::AppIdentifier, "comments",
                                   tr("Self-service for this computer, from your organization's management server."),
                                   "copyright", aboutCopyright, "license", tr(aboutLicence), "wrap-license", TRUE,
                                   nullptr);
         }},
        {"quit",
         [](Self& self) {
             if (self.onQuitRequested) self.onQuitRequested();
         }},
        {"undo", [](Self& self) { self.runEditingCommand(WEBKIT_EDITING_COMMAND_UNDO); }},
        {"redo", [](Self& self) { self.runEditingCommand(WEBKIT_EDITING_COMMAND_REDO); }},
        {"cut", [](Self& self) { self.runEditingCommand(WEBKIT_EDITING_COMMAND_CUT); }},
        {"copy", [](Self& self) { self.runEditingCommand(WEBKIT_EDITING_COMMAND_COPY); }},
        {"paste", [](Self& self) { self.runEditingCommand(WEBKIT_EDITING_COMMAND_PASTE); }},
        {"select-all", [](Self& self) { self.runEditingCommand(WEBKIT_EDITING_COMMAND_SELECT_ALL); }},
        {"reload",
         [](Self& self) {
             if (self.onReloadRequested) self.onReloadRequested();
         }},
        {"minimize",
         [](Self& self) {
             GtkWindow* window = gtk_application_get_active_window(self.ui_.get());
             // With the enrollment sheet in front, the window it belongs to goes (and takes the sheet along).
             if (window && gtk_window_get_transient_for(window)) window = gtk_window_get_transient_for(window);
             if (window) gtk_window_iconify(window);
         }},
        {"close",
         [](Self& self) {
             // Asks the window to close as its title bar button would, so its own close handling
             // still runs.
             if (GtkWindow* window = gtk_application_get_active_window(self.ui_.get())) gtk_window_close(window);
         }},
    };
    for (const auto& entry : entries) {
        auto action = adoptGRef(g_simple_action_new(entry.name, nullptr));
        // One handler serves every action and finds its entry by the activated action's name,
        // since the single data pointer is already taken by this object.
        g_signal_connect(action.get(), "activate", G_CALLBACK(+[](GSimpleAction* activated, GVariant*, gpointer self) {
                             const char* name = g_action_get_name(G_ACTION(activated));
                             for (const auto& candidate : entries) {
                                 if (std::string_view(candidate.name) == name) {
                                     candidate.handler(*static_cast<Self*>(self));
                                 }
                             }
                         }),
                         this);
        // The action map takes its own reference, so the action outlives the local one dropped at
        // the end of each pass.
        g_action_map_add_action(G_ACTION_MAP(ui_.get()), G_ACTION(action.get()));
    }
    for (const auto& shortcut : shortcuts) {
        const char* accelerators[] = {shortcut.accelerator, nullptr};
        gtk_application_set_accels_for_action(ui_.get(), shortcut.action, accelerators);
    }

    auto bar = adoptGRef(g_menu_new());
    // Mnemonics (Alt+E opens Edit) as GTK's own menus have them.
    // TRANSLATORS: "_" marks the menu's mnemonic letter; Torvane Desktop is the product's name.
    const char* productMenu = tr("_Torvane Desktop");
    appendSubmenu(
        bar.get(), productMenu,
        {section({{tr("_About Torvane Desktop"), "app.about"}}), section({{tr("_Quit Torvane Desktop"), "app.quit"}})});
    appendSubmenu(bar.get(), tr("_Edit"),
                  {section({{tr("_Undo"), "app.undo"}, {tr("_Redo"), "app.redo"}}),
                   section({{tr("Cu_t"), "app.cut"},
                            {tr("_Copy"), "app.copy"},
                            {tr("_Paste"), "app.paste"},
                            {tr("Select _All"), "app.select-all"}})});
    appendSubmenu(bar.get(), tr("_View"), {section({{tr("_Reload Page"), "app.reload"}})});
    appendSubmenu(bar.get(), tr("_Window"),
                  {section({{tr("Mi_nimize"), "app.minimize"}, {tr("_Close"), "app.close"}})});
    // The application must be registered before it can take a menu bar, which holds because this
    // runs from startup. It keeps its own reference, so bar may go out of scope.
    gtk_application_set_menubar(ui_.get(), G_MENU_MODEL(bar.get()));
}

}  // namespace torvane::gtk
