// The dock application's menus and About box, and the fatal alert with the
// configuration's messages, in the user's language: the menu model GTK
// exports, the dialogs themselves. English sessions keep today's texts.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "app/gtk/DockApplication.h"
#include "platform/ConfigFiles.h"
#include "platform/PropertyList.h"
#include "platform/gtk/GtkFatalAlert.h"
#include "service/AgentConfiguration.h"
#include "tests/support/Language.h"
#include "tests/support/TempDir.h"

namespace torvane::testing {
namespace {

using gtk::adoptGRef;

// Labels of a menu model and of its sections and submenus, depth first.
void collectLabels(GMenuModel* model, std::vector<std::string>& labels) {
    for (int i = 0; i < g_menu_model_get_n_items(model); ++i) {
        gchar* label = nullptr;
        // Items without a label, as sections often are, add nothing themselves, but their links
        // are still followed. The "s" format hands out a copy that must be freed.
        if (g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_LABEL, "s", &label)) {
            labels.emplace_back(label);
            g_free(label);
        }
        GMenuLinkIter* links = g_menu_model_iterate_item_links(model, i);
        GMenuModel* linked = nullptr;
        // Each step returns a new reference to the linked model, released after the recursion. The
        // link's name is not asked for, since sections and submenus are treated alike.
        while (g_menu_link_iter_get_next(links, nullptr, &linked)) {
            collectLabels(linked, labels);
            g_object_unref(linked);
        }
        g_object_unref(links);
    }
}

template <typename Type>
Type* findToplevel(GType type) {
    // With several matches the last one in the list wins; with none the result is null. The
    // pointer is borrowed and holds only as long as the widget lives.
    Type* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
        if (G_TYPE_CHECK_INSTANCE_TYPE(item->data, type) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
            found = static_cast<Type*>(item->data);
        }
    }
    // Frees the list alone; the windows in it belong to GTK.
    g_list_free(windows);
    return found;
}

class Language : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // No accessibility bus (its services would outlive the test), and no
        // session bus: an application without one exports nothing there, so
        // that each round's application object can register anew.
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/torvane-language-test", 1);
        // Has to follow the two setenv calls, because GTK reads the accessibility setting while it
        // initializes.
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    }
    // Runs even after a failed ASSERT has left the test in the middle of a round, so a German
    // round cannot leak into the next test.
    void TearDown() override { useEnglish(); }
};

TEST_F(Language, DockMenusAndAbout) {
    // Order and underscores count, since whole vectors are compared. Each menu's title comes
    // before its entries, as collectLabels() walks them: "_Edit", then "_Undo" to "Select _All",
    // then "_View". Both lists have 15 entries.
    const std::vector<std::string> english = {
        "_Torvane Desktop",
        "_About Torvane Desktop",
        "_Quit Torvane Desktop",
        "_Edit",
        "_Undo",
        "_Redo",
        "Cu_t",
        "_Copy",
        "_Paste",
        "Select _All",
        "_View",
        "_Reload Page",
        "_Window",
        "Mi_nimize",
        "_Close",
    };
    const std::vector<std::string> german = {
        "_Torvane Desktop",
        "_Über Torvane Desktop",
        "Torvane Desktop _beenden",
        "_Bearbeiten",
        "_Rückgängig",
        "_Wiederholen",
        "Aus_schneiden",
        "_Kopieren",
        "E_infügen",
        "Alles _auswählen",
        "_Ansicht",
        "Seite _neu laden",
        "_Fenster",
        "_Minimieren",
        "_Schließen",
    };
    const char* englishComments = "Self-service for this computer, from your organization's management server.";
    const char* germanComments = "Self-Service für diesen Computer, vom Verwaltungsserver Ihrer Organisation.";
    for (const auto& language : languageCases) {
        SCOPED_TRACE(language.name);
        // The switch comes before the application object is created, so that texts made by it or
        // at registration are already in this language.
        useLanguage(language);
        gtk::DockApplication dock(adoptGRef(gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE)));
        GError* error = nullptr;
        // Registering runs the application's startup without entering its main loop. The menu bar
        // is therefore fetched only afterwards.
        ASSERT_TRUE(g_application_register(G_APPLICATION(dock.ui()), nullptr, &error)) << error->message;
        GMenuModel* bar = gtk_application_get_menubar(dock.ui());
        ASSERT_NE(bar, nullptr);
        std::vector<std::string> labels;
        collectLabels(bar, labels);
        EXPECT_EQ(labels, language.german ? german : english);

        // About, over the window the menus belong to.
        GtkWidget* window = gtk_application_window_new(dock.ui());
        // No main loop runs between this call and the lookup, so the action has to show its dialog
        // directly and return without blocking.
        g_action_group_activate_action(G_ACTION_GROUP(dock.ui()), "about", nullptr);
        auto* about = findToplevel<GtkAboutDialog>(GTK_TYPE_ABOUT_DIALOG);
        ASSERT_NE(about, nullptr);
        EXPECT_STREQ(gtk_about_dialog_get_comments(about), language.german ? germanComments : englishComments);
        // Only the opening sentence is compared; the rest of the license text is left open.
        EXPECT_EQ(std::string(gtk_about_dialog_get_license(about))
                      .starts_with(language.german ? "Alle Rechte vorbehalten." : "All rights reserved."),
                  true);
        EXPECT_STREQ(gtk_about_dialog_get_program_name(about), "Torvane Desktop");
        // The window is destroyed and the pending events are handled while this round's
        // application still exists. A visible About dialog left over from here could be picked up
        // by findToplevel() in the next round, with the wrong language.
        gtk_widget_destroy(window);
        while (gtk_events_pending()) gtk_main_iteration();
    }
}

// The alert as the primary shows it: the configuration's message and the Quit button.
TEST_F(Language, FatalAlert) {
    TempDir folder;
    const std::string preferences = folder.write(
        "agent.plist", PropertyList::serialize(PropertyListValue(PropertyListValue::Dictionary{
                                                   {"TorvaneURL", PropertyListValue("http://torvane.example.com")}}),
                                               PropertyList::Format::Xml));
    // The test writes nothing to this path. It is kept in a variable because the expected token
    // messages quote it.
    const std::string tokenFile = folder.file("identifier");
    struct Message {
        AgentConfiguration::Paths paths;
        std::string english;
        std::string german;
    };
    // The first entry names two files that the test never writes, so no URL is found. The second
    // has a readable preferences file whose URL is refused for being http.
    const Message messages[] = {
        {{folder.file("none.plist"), folder.file("none-daemon.plist"), tokenFile},
         "Torvane server URL not found. Ensure torvaned is installed and enrolled on this computer, then contact "
         "your administrator if the problem persists.",
         "Die URL des Torvane-Servers wurde nicht gefunden. Stellen Sie sicher, dass torvaned auf diesem Computer "
         "installiert und registriert ist, und wenden Sie sich an Ihre Administration, wenn das Problem weiter "
         "besteht."},
        {{preferences, folder.file("none-daemon.plist"), tokenFile},
         "The configured Torvane URL must be a valid HTTPS URL.\nCheck the TorvaneURL managed preference.",
         "Die eingestellte Torvane-URL muss eine gültige HTTPS-URL sein.\nPrüfen Sie die verwaltete Einstellung "
         "TorvaneURL."},
    };
    const std::string englishToken = "Device token not found or could not be read at " + tokenFile +
                                     ".\nEnsure tarrow is enrolled and the identifier file exists.";
    const std::string germanToken = "Das Geräte-Token unter " + tokenFile +
                                    " wurde nicht gefunden oder konnte nicht gelesen werden.\nStellen Sie sicher, "
                                    "dass tarrow registriert ist und die Datei identifier existiert.";
    for (const auto& language : languageCases) {
        SCOPED_TRACE(language.name);
        useLanguage(language);
        std::vector<std::string> texts;
        for (const auto& m : messages) {
            // A fresh configuration is made for each language and message, so no text from an
            // earlier round can be reused.
            AgentConfiguration configuration(m.paths, std::make_shared<FileSystemConfigFiles>());
            auto base = configuration.baseURL();
            // Must stop the test here, because std::get below would throw if a URL had been
            // accepted.
            ASSERT_TRUE(std::holds_alternative<AgentConfiguration::Failure>(base));
            const auto& failure = std::get<AgentConfiguration::Failure>(base);
            texts.push_back(failure.message);
            EXPECT_EQ(failure.message, language.german ? m.german : m.english);
            EXPECT_EQ(failure.englishMessage, m.english) << "the log's text stays English";
        }
        // Either entry would do, as both carry the same token path. The failure is requested
        // directly because baseURL() already fails for these paths.
        AgentConfiguration configuration(messages[0].paths, std::make_shared<FileSystemConfigFiles>());
        texts.push_back(configuration.tokenFailure().message);
        EXPECT_EQ(texts.back(), language.german ? germanToken : englishToken);
        EXPECT_EQ(configuration.tokenFailure().englishMessage, englishToken);

        // Three alerts per language: the two URL messages and the token message.
        for (const auto& text : texts) {
            // Read while it blocks, then answered.
            struct Seen {
                std::string message;
                std::string button;
                std::string title;
            } seen;
            // The timer must be set before show(), which blocks; it fires from the main loop that
            // runs while the alert is open. `seen` may live on the stack because the callback
            // answers the dialog, and so is done with it, before show() returns.
            g_timeout_add(
                50,
                +[](gpointer data) -> gboolean {
                    auto* dialog = findToplevel<GtkMessageDialog>(GTK_TYPE_MESSAGE_DIALOG);
                    // The dialog may not be visible yet, so the timer tries again 50 ms later.
                    if (!dialog) return G_SOURCE_CONTINUE;
                    auto* s = static_cast<Seen*>(data);
                    gchar* message = nullptr;
                    // The property is returned as a copy to be freed, and may be null, which a
                    // std::string must not be assigned from.
                    g_object_get(dialog, "text", &message, nullptr);
                    s->message = message ? message : "";
                    g_free(message);
                    // Found by its response rather than its label, so the same lookup works for
                    // "Quit" and "Beenden" and the label remains to be checked.
                    GtkWidget* quit = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
                    s->button = quit ? gtk_button_get_label(GTK_BUTTON(quit)) : "";
                    s->title = gtk_window_get_title(GTK_WINDOW(dialog));
                    // Comes after all reads, since the answer lets show() finish and the dialog go
                    // away. Removing the timer then keeps it from firing again with a pointer to a
                    // dead `seen`.
                    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
                    return G_SOURCE_REMOVE;
                },
                &seen);
            gtk::GtkFatalAlert().show("Torvane Desktop", text, "");
            EXPECT_EQ(seen.message, text);
            EXPECT_EQ(seen.button, language.german ? "Beenden" : "Quit");
            EXPECT_EQ(seen.title, "Torvane Desktop");
        }
    }
}

}  // namespace
}  // namespace torvane::testing
