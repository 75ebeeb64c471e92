// The GTK sign-in form on its own, in a window on the test display: input
// validation, busy state and errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "psso/UserRegistrationError.h"
#include "psso/gtk/RegistrationFormView.h"
#include "tests/support/Language.h"

namespace torvane::psso::gtk {
namespace {

// Holds a form in a top-level window and records what its two callbacks deliver: each submitted
// pair goes into submitted and each cancellation adds one to cancelled. The tests can thus check
// how often a callback ran as well as with what.
class RegistrationFormViewTest : public ::testing::Test {
protected:
    // gtk_init_check reports a missing display as FALSE, where gtk_init would end the whole test
    // process.
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }

    void SetUp() override {
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        form = std::make_shared<RegistrationFormView>(std::string("preset"));
        // Focus is kept per window, so the form needs a real top-level around it before any focus
        // check means something. The window takes its own reference to the form's widget.
        gtk_container_add(GTK_CONTAINER(window), form->widget());
        // Shows every widget that doesn't opt out. InitialState looks at the form after this call,
        // so its error label and spinner have to stay hidden through it.
        gtk_widget_show_all(window);
        form->onSubmit = [this](const std::string& username, const std::string& password) {
            submitted.emplace_back(username, password);
        };
        form->onCancel = [this] { ++cancelled; };
    }
    void TearDown() override {
        // Lets go of the form while the window and the widgets in it still exist. Destroying the
        // window first would leave the form's teardown working on destroyed widgets.
        form.reset();
        gtk_widget_destroy(window);
    }
    // Sets the texts directly, without key events, so it also works while the fields are
    // insensitive. The busy test depends on that.
    void enter(const char* username, const char* password) {
        gtk_entry_set_text(GTK_ENTRY(form->usernameField()), username);
        gtk_entry_set_text(GTK_ENTRY(form->passwordField()), password);
    }
    // The window's own focus widget, which is set even if the display never makes this window the
    // active one.
    GtkWidget* focus() const { return gtk_window_get_focus(GTK_WINDOW(window)); }

    GtkWidget* window = nullptr;
    std::shared_ptr<RegistrationFormView> form;
    std::vector<std::pair<std::string, std::string>> submitted;
    int cancelled = 0;
};

TEST_F(RegistrationFormViewTest, InitialState) {
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(form->usernameField())), "preset");
    EXPECT_STREQ(gtk_entry_get_placeholder_text(GTK_ENTRY(form->usernameField())), "Username or email");
    EXPECT_STREQ(gtk_entry_get_placeholder_text(GTK_ENTRY(form->passwordField())), "Password");
    EXPECT_FALSE(gtk_entry_get_visibility(GTK_ENTRY(form->passwordField())));
    EXPECT_FALSE(gtk_widget_get_visible(form->errorLabel()));
    EXPECT_FALSE(gtk_widget_get_visible(form->spinner()));
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(form->signInButton())), "Sign in");
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(form->cancelButton())), "Cancel");
    // Without a preset name the field must be empty. This second form is never put into a window,
    // so it must also work and be destroyed on its own.
    RegistrationFormView empty(std::nullopt);
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(empty.usernameField())), "");
}

TEST_F(RegistrationFormViewTest, SubmitValidatesAndTrims) {
    // Only the user name is trimmed: " \t alice\n " arrives as "alice", while "  se cret  "
    // arrives unchanged. The trimming comes before the emptiness check, so a name of spaces counts
    // as missing but a password of spaces doesn't. The Unicode row uses spaces of several bytes,
    // which trimming by single ASCII characters would leave in place.
    struct Case {
        const char* name;
        const char* username;
        const char* password;
        std::optional<std::pair<std::string, std::string>> submitted;
        bool focusOnUsername;  // when nothing is submitted
    } cases[] = {
        {"both filled", "alice", "secret", std::pair{"alice", "secret"}, false},
        {"user name trimmed, password not", " \t alice\n ", "  se cret  ", std::pair{"alice", "  se cret  "}, false},
        {"password of spaces is a password", "alice", "   ", std::pair{"alice", "   "}, false},
        {"Unicode spaces trimmed",
         "\xE2\x80\x83"
         "alice\xC2\xA0",
         "x", std::pair{"alice", "x"}, false},
        {"user name of spaces", "   ", "secret", std::nullopt, true},
        {"empty user name", "", "secret", std::nullopt, true},
        {"empty password", "alice", "", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One form and one list serve all the cases, so an earlier submission would otherwise
        // count in this one.
        submitted.clear();
        // Parks the focus on neither field. Two successive cases expect it on the user name, and
        // the second would pass without submit moving anything if the focus were still there from
        // the first.
        gtk_widget_grab_focus(form->signInButton());
        enter(c.username, c.password);
        form->submit();
        if (c.submitted) {
            ASSERT_EQ(submitted.size(), 1u);
            EXPECT_EQ(submitted[0], *c.submitted);
        } else {
            EXPECT_TRUE(submitted.empty());
            EXPECT_EQ(focus(), c.focusOnUsername ? form->usernameField() : form->passwordField());
        }
    }
}

TEST_F(RegistrationFormViewTest, BusyDisablesEverythingAndHidesTheError) {
    // An error has to be on show first, or hiding it in the busy state would prove nothing.
    form->showError("Incorrect username or password. Try again.");
    EXPECT_TRUE(gtk_widget_get_visible(form->errorLabel()));
    form->setBusy(true);
    for (GtkWidget* control :
         {form->usernameField(), form->passwordField(), form->signInButton(), form->cancelButton()}) {
        EXPECT_FALSE(gtk_widget_get_sensitive(control));
    }
    EXPECT_FALSE(gtk_widget_get_visible(form->errorLabel()));
    EXPECT_TRUE(gtk_widget_get_visible(form->spinner()));
    // Both fields now hold valid input, so only the busy state can be what stops the submission.
    enter("alice", "secret");
    form->submit();
    EXPECT_TRUE(submitted.empty());

    form->setBusy(false);
    EXPECT_TRUE(gtk_widget_get_sensitive(form->cancelButton()));
    EXPECT_FALSE(gtk_widget_get_visible(form->spinner()));
    EXPECT_FALSE(gtk_widget_get_visible(form->errorLabel()));  // not shown again
    // The texts entered while busy are still in the fields, so the same call now goes through,
    // exactly once.
    form->submit();
    EXPECT_EQ(submitted.size(), 1u);
}

TEST_F(RegistrationFormViewTest, ShowErrorEmptiesAndFocusesThePassword) {
    // The user name has to survive the error: only the password is emptied and focused, ready to
    // be typed again.
    enter("alice", "wrong");
    form->showError("Something went wrong. Try again later.");
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(form->errorLabel())), "Something went wrong. Try again later.");
    EXPECT_TRUE(gtk_widget_get_visible(form->errorLabel()));
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(form->passwordField())), "");
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(form->usernameField())), "alice");
    EXPECT_EQ(focus(), form->passwordField());
}

TEST_F(RegistrationFormViewTest, ReturnAndEscapeAreTheButtonsKeyEquivalents) {
    // Emits the key press on the window itself and returns what its handlers answer. Emission is
    // synchronous, so the callbacks have already run when press returns and no main loop is
    // needed.
    auto press = [this](guint keyval) {
        GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
        // gdk_event_free drops a reference to the event's window, so the event must be given one
        // of its own. The GDK window exists because SetUp has already shown the top-level.
        event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
        event->key.keyval = keyval;
        gboolean handled = FALSE;
        g_signal_emit_by_name(window, "key-press-event", event, &handled);
        gdk_event_free(event);
        return handled;
    };
    enter("alice", "secret");
    // With the focus on Cancel, Return must still submit: the key belongs to the sign-in button
    // wherever the focus is.
    gtk_widget_grab_focus(form->cancelButton());
    EXPECT_TRUE(press(GDK_KEY_Return));
    EXPECT_EQ(submitted.size(), 1u);
    EXPECT_TRUE(press(GDK_KEY_Escape));
    EXPECT_EQ(cancelled, 1);
    // While the form is busy neither key may act. Their return values are left open; the unchanged
    // counts are what matters.
    form->setBusy(true);
    press(GDK_KEY_Return);
    press(GDK_KEY_Escape);
    EXPECT_EQ(submitted.size(), 1u);
    EXPECT_EQ(cancelled, 1);
    // Any other key must be reported as unhandled, so that it can go on to the focused widget.
    EXPECT_FALSE(press(GDK_KEY_a));
}

// Every text the form shows, in the order of its widgets: labels, the
// fields' placeholders and the buttons, as a screen reader meets them.
void collectTexts(GtkWidget* widget, std::vector<std::string>& texts) {
    // A button is a container too. Returning here keeps its inner label from being listed a second
    // time. Button labels and entry placeholders must be set, as a std::string can't be made from
    // null.
    if (GTK_IS_BUTTON(widget)) {
        texts.push_back(gtk_button_get_label(GTK_BUTTON(widget)));
        return;
    }
    if (GTK_IS_LABEL(widget) && *gtk_label_get_text(GTK_LABEL(widget)))
        texts.push_back(gtk_label_get_text(GTK_LABEL(widget)));
    if (GTK_IS_ENTRY(widget)) texts.push_back(gtk_entry_get_placeholder_text(GTK_ENTRY(widget)));
    if (GTK_IS_CONTAINER(widget)) {
        // The list is a copy that the caller frees, while the widgets in it still belong to the
        // container.
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* child = children; child; child = child->next) collectTexts(GTK_WIDGET(child->data), texts);
        g_list_free(children);
    }
}

TEST(RegistrationFormViewLanguage, TextsInTheUsersLanguage) {
    // This test is outside the fixture's suite, so it has to initialize GTK itself.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    const std::vector<std::string> english = {
        "Sign in to your organization",
        "Enter the username and password you use with your identity provider to finish setting up Platform SSO for "
        "this computer account.",
        "Username or email",
        "Password",
        "Cancel",
        "Sign in",
    };
    const std::vector<std::string> german = {
        "Bei Ihrer Organisation anmelden",
        "Geben Sie den Benutzernamen und das Passwort ein, die Sie bei Ihrem Identitätsanbieter verwenden, um die "
        "Einrichtung von Platform SSO für dieses Benutzerkonto abzuschließen.",
        "Benutzername oder E-Mail-Adresse",
        "Passwort",
        "Abbrechen",
        "Anmelden",
    };
    const std::string sentByDaemon = "Incorrect username or password. Try again.";
    for (const auto& language : testing::languageCases) {
        SCOPED_TRACE(language.name);
        testing::useLanguage(language);
        // A new form for each language, built after the switch, so that its fixed texts are looked
        // up in that language.
        RegistrationFormView form(std::nullopt);
        std::vector<std::string> texts;
        collectTexts(form.widget(), texts);
        EXPECT_EQ(texts, language.german ? german : english);
        // An error from the daemon, as the sign-in window shows it.
        form.showError(UserRegistrationError::localizedUserMessage(sentByDaemon));
        EXPECT_STREQ(
            gtk_label_get_text(GTK_LABEL(form.errorLabel())),
            language.german ? "Benutzername oder Passwort ist falsch. Versuchen Sie es erneut." : sentByDaemon.c_str());
    }
    // The language outlasts this test, and others here compare English texts.
    testing::useEnglish();
}

TEST_F(RegistrationFormViewTest, RemoveFromSuperview) {
    form->removeFromSuperview();
    // The widget is still read after the window has let go of it, so the form must hold a
    // reference of its own.
    EXPECT_EQ(gtk_widget_get_parent(form->widget()), nullptr);
    form->removeFromSuperview();  // twice is harmless
}

}  // namespace
}  // namespace torvane::psso::gtk
