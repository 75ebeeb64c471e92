/*
 * Builds the sign-in form's widgets and turns clicks, Return and Escape into calls to the owner's
 * onSubmit and onCancel. The buttons, the entries and a key handler on the surrounding window all
 * end in submit() or cancel(), and submit() checks both entries before the owner sees them.
 * setBusy() and showError() bring the outcome back into the form. The busy state is kept in
 * isBusy_, in the controls' sensitivity and in a flag on the root widget that a custom accessible
 * reads, so setBusy() has to change all of them together. The signal handlers hold a bare pointer
 * to the form, which is why the destructor disconnects them.
 */
#include "psso/gtk/RegistrationFormView.h"

#include <gtk/gtk-a11y.h>

#include <algorithm>

#include "platform/Translation.h"
#include "psso/SecretString.h"

namespace torvane::psso::gtk {
namespace {

// Margin on all four sides of the stack; the left and right ones are taken off the form's width
// below.
constexpr int inset = 28;
// Wrapping labels take the stack's width.
constexpr int contentWidth = ExtensionView::formWidth - 2 * inset;

// Gives one widget its own CSS: a provider added to a widget's style context does not reach other
// widgets. Application priority places these rules above the theme's.
void style(GtkWidget* widget, const char* css) {
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The style context keeps its own reference to the provider.
    g_object_unref(provider);
}

GtkWidget* wrappingLabel(const char* text) {
    GtkWidget* label = gtk_label_new(text);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    // Breaks between words where it can and inside a word that is longer than a line, so a long
    // unbroken string in an error cannot widen the form.
    gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
    // The label fills the row, so the text itself has to be aligned to the start; centred is the
    // default.
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_widget_set_halign(label, GTK_ALIGN_FILL);
    return label;
}

// GTK sizes the window from each label's height at the label's own wrap width,
// not at the width the stack gives it; a label left to wrap freely would make
// the window as tall as the text at one character per line. So the wrap width
// is set, in characters of the label's font, to the stack's width.
void wrapAtContentWidth(GtkWidget* label) {
    PangoFontDescription* font = nullptr;
    GtkStyleContext* style = gtk_widget_get_style_context(label);
    // This hands back a copy of the font description, which is freed below.
    gtk_style_context_get(style, gtk_style_context_get_state(style), GTK_STYLE_PROPERTY_FONT, &font, nullptr);
    PangoFontMetrics* metrics = pango_context_get_metrics(gtk_widget_get_pango_context(label), font, nullptr);
    // GTK counts a character as the wider of the two approximations.
    int charWidth = std::max({1, pango_font_metrics_get_approximate_char_width(metrics),
                              pango_font_metrics_get_approximate_digit_width(metrics)});
    // Pango measures in units of 1/1024 pixel. With a content width of 480 - 2 * 28 = 424 and
    // characters 7 pixels wide (7168 units), this gives 434176 / 7168 = 60 characters; rounding
    // down stays within the stack. The lower bound of 1 on charWidth rules out a division by zero.
    int chars = std::max(1, contentWidth * PANGO_SCALE / charWidth);
    pango_font_metrics_unref(metrics);
    pango_font_description_free(font);
    // Both limits get the same count, so the width asked for does not change with the text, which
    // showError() replaces later.
    gtk_label_set_width_chars(GTK_LABEL(label), chars);
    gtk_label_set_max_width_chars(GTK_LABEL(label), chars);
}

// Covers more than ASCII blanks: a no-break space (U+00A0) picked up by copy and paste counts too,
// as do the next line character and the line and paragraph separators. A zero width space (U+200B)
// is a format character and does not count.
bool isWhitespaceOrNewline(gunichar c) {
    return g_unichar_isspace(c) || c == 0x85 || c == 0x2028 || c == 0x2029 ||
           g_unichar_type(c) == G_UNICODE_SPACE_SEPARATOR;
}

// The form's box. Its accessible is a form that tells screen readers when it
// is busy checking a submission: GTK's own accessibles compute their states
// and offer no way to add one.
struct FormBox {
    // GObject casts between a type and its base by address, so the parent struct must stay the
    // first member, here and in the three structs below.
    GtkBox parent;
};
struct FormBoxClass {
    GtkBoxClass parent;
};
struct FormBoxAccessible {
    GtkContainerAccessible parent;
};
struct FormBoxAccessibleClass {
    GtkContainerAccessibleClass parent;
};
// Names the flag that setBusy() puts on the root widget and formStates() looks up; any non-null
// value means busy.
constexpr const char* busyKey = "torvane-form-busy";

// Besides registering the type, the macro defines form_box_accessible_parent_class, through which
// the two overrides below call the base implementation.
G_DEFINE_TYPE(FormBoxAccessible, form_box_accessible, GTK_TYPE_CONTAINER_ACCESSIBLE)
G_DEFINE_TYPE(FormBox, form_box, GTK_TYPE_BOX)

AtkStateSet* formStates(AtkObject* accessible) {
    // The base returns a set that the caller owns, so the busy state can be added to it and the
    // same reference passed on.
    AtkStateSet* states = ATK_OBJECT_CLASS(form_box_accessible_parent_class)->ref_state_set(accessible);
    GtkWidget* widget = gtk_accessible_get_widget(GTK_ACCESSIBLE(accessible));
    // An accessible can outlive its widget; then there is no flag to read and the base's states
    // stand alone.
    if (widget && g_object_get_data(G_OBJECT(widget), busyKey)) atk_state_set_add_state(states, ATK_STATE_BUSY);
    return states;
}

void formInitialize(AtkObject* accessible, gpointer widget) {
    // The base runs first, so that no role it sets can replace the form role.
    ATK_OBJECT_CLASS(form_box_accessible_parent_class)->initialize(accessible, widget);
    atk_object_set_role(accessible, ATK_ROLE_FORM);
}

void form_box_accessible_class_init(FormBoxAccessibleClass* type) {
    ATK_OBJECT_CLASS(type)->ref_state_set = formStates;
    ATK_OBJECT_CLASS(type)->initialize = formInitialize;
}
void form_box_accessible_init(FormBoxAccessible*) {}
void form_box_class_init(FormBoxClass* type) {
    // GTK creates this accessible when one is first asked for. It accepts only a type derived from
    // the one the base widget class uses, hence the container accessible as parent.
    gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(type), form_box_accessible_get_type());
}
void form_box_init(FormBox*) {}

void nameForScreenReaders(GtkWidget* widget, const char* name) {
    atk_object_set_name(gtk_widget_get_accessible(widget), name);
}

}  // namespace

std::string trimmedWhitespaceAndNewlines(const std::string& text) {
    // The g_utf8 functions below assume valid text and could step past the end otherwise, so
    // invalid input comes back untrimmed.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    while (begin < end && isWhitespaceOrNewline(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
    // For text that is all white space, begin has already met end: the loop is skipped and the
    // result is empty. " ana\n" becomes "ana".
    while (end > begin) {
        const char* previous = g_utf8_prev_char(end);
        if (!isWhitespaceOrNewline(g_utf8_get_char(previous))) break;
        end = previous;
    }
    return std::string(begin, end);
}

RegistrationFormView::RegistrationFormView(const std::optional<std::string>& initialUserName) {
    usernameField_ = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(usernameField_), initialUserName.value_or(std::string()).c_str());
    gtk_entry_set_placeholder_text(GTK_ENTRY(usernameField_), tr("Username or email"));
    gtk_entry_set_input_purpose(GTK_ENTRY(usernameField_), GTK_INPUT_PURPOSE_EMAIL);

    passwordField_ = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(passwordField_), FALSE);
    gtk_entry_set_input_purpose(GTK_ENTRY(passwordField_), GTK_INPUT_PURPOSE_PASSWORD);
    gtk_entry_set_placeholder_text(GTK_ENTRY(passwordField_), tr("Password"));

    GtkWidget* title = gtk_label_new(tr("Sign in to your organization"));
    gtk_label_set_xalign(GTK_LABEL(title), 0);
    gtk_widget_set_halign(title, GTK_ALIGN_START);
    style(title, "label { font-size: 17px; font-weight: 600; }");

    GtkWidget* information =
        wrappingLabel(tr("Enter the username and password you use with your identity provider to finish setting up "
                         "Platform SSO for this computer account."));
    style(information, "label { font-size: 12px; }");
    gtk_style_context_add_class(gtk_widget_get_style_context(information), GTK_STYLE_CLASS_DIM_LABEL);
    // Has to follow style(): the wrap width is measured in the label's font, whose size was just
    // set.
    wrapAtContentWidth(information);

    errorLabel_ = wrappingLabel("");
    style(errorLabel_, "label { font-size: 12px; color: @error_color; }");
    wrapAtContentWidth(errorLabel_);
    // Keeps the empty error line hidden when show_all runs on the form here or on the window
    // around it; showError() shows it explicitly. The spinner is treated the same way.
    gtk_widget_set_no_show_all(errorLabel_, TRUE);

    spinner_ = gtk_spinner_new();
    gtk_widget_set_size_request(spinner_, 16, 16);
    gtk_widget_set_no_show_all(spinner_, TRUE);

    signInButton_ = gtk_button_new_with_label(tr("Sign in"));
    gtk_style_context_add_class(gtk_widget_get_style_context(signInButton_), GTK_STYLE_CLASS_SUGGESTED_ACTION);
    cancelButton_ = gtk_button_new_with_label(tr("Cancel"));

    GtkWidget* buttonRow = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    GtkWidget* spacer = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_box_pack_start(GTK_BOX(buttonRow), spinner_, FALSE, FALSE, 0);
    // The empty box takes all spare width, which leaves the spinner at the start of the row and
    // pushes the buttons to the end.
    gtk_box_pack_start(GTK_BOX(buttonRow), spacer, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(buttonRow), cancelButton_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(buttonRow), signInButton_, FALSE, FALSE, 0);
    gtk_widget_set_halign(buttonRow, GTK_ALIGN_FILL);

    // The main stack: spacing 12, and 20 after the information label.
    GtkWidget* stack = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    // The margin adds to the stack's spacing: 8 + 12 = 20.
    gtk_widget_set_margin_bottom(information, 20 - 12);
    // This order is the order on screen, from top to bottom.
    for (GtkWidget* child : {title, information, usernameField_, passwordField_, errorLabel_, buttonRow}) {
        gtk_box_pack_start(GTK_BOX(stack), child, FALSE, FALSE, 0);
    }
    gtk_widget_set_margin_start(stack, inset);
    gtk_widget_set_margin_end(stack, inset);
    gtk_widget_set_margin_top(stack, inset);
    gtk_widget_set_margin_bottom(stack, inset);
    // Spare height collects below the stack, so the rows above the error line stay in place when
    // it appears.
    gtk_widget_set_valign(stack, GTK_ALIGN_START);

    root_ = GTK_WIDGET(g_object_new(form_box_get_type(), "orientation", GTK_ORIENTATION_VERTICAL, nullptr));
    // With a reference of our own, the form survives being taken out of its parent.
    g_object_ref_sink(root_);
    // Placeholders vanish once typed over; screen readers keep these names.
    nameForScreenReaders(root_, "Sign in to your organization");
    nameForScreenReaders(usernameField_, "Username or email");
    nameForScreenReaders(passwordField_, "Password");
    // The error is an alert, spoken when it shows, and describes the password
    // field, which takes the focus with it.
    atk_object_set_role(gtk_widget_get_accessible(errorLabel_), ATK_ROLE_ALERT);
    atk_object_add_relationship(gtk_widget_get_accessible(passwordField_), ATK_RELATION_DESCRIBED_BY,
                                gtk_widget_get_accessible(errorLabel_));
    // An ATK relation points one way only, so the reverse is added as well.
    atk_object_add_relationship(gtk_widget_get_accessible(errorLabel_), ATK_RELATION_DESCRIPTION_FOR,
                                gtk_widget_get_accessible(passwordField_));
    gtk_widget_set_name(root_, "RegistrationFormView");
    gtk_box_pack_start(GTK_BOX(root_), stack, TRUE, TRUE, 0);

    // A swapped connection passes the form as the first argument. The unary plus turns the lambda
    // into the plain function pointer that G_CALLBACK casts.
    g_signal_connect_swapped(signInButton_, "clicked", G_CALLBACK(+[](RegistrationFormView* self) { self->submit(); }),
                             this);
    g_signal_connect_swapped(cancelButton_, "clicked", G_CALLBACK(+[](RegistrationFormView* self) { self->cancel(); }),
                             this);
    // Return in a field is the Sign in key equivalent.
    g_signal_connect_swapped(usernameField_, "activate", G_CALLBACK(+[](RegistrationFormView* self) {
                                 // In a watched window onWindowKey() consumes Return before the
                                 // entry sees it, so one key press does not submit twice. This
                                 // handler serves activations that arrive another way.
                                 if (gtk_widget_get_sensitive(self->signInButton_)) self->submit();
                             }),
                             this);
    g_signal_connect_swapped(passwordField_, "activate", G_CALLBACK(+[](RegistrationFormView* self) {
                                 if (gtk_widget_get_sensitive(self->signInButton_)) self->submit();
                             }),
                             this);
    // Fires when the form enters or leaves a window, which lets the key handler follow it.
    g_signal_connect_swapped(root_, "hierarchy-changed",
                             G_CALLBACK(+[](RegistrationFormView* self, GtkWidget*) { self->watchWindowKeys(); }),
                             this);
    gtk_widget_show_all(root_);
}

RegistrationFormView::~RegistrationFormView() {
    if (watchedWindow_) {
        g_signal_handler_disconnect(watchedWindow_, keyHandler_);
        g_object_remove_weak_pointer(G_OBJECT(watchedWindow_), reinterpret_cast<gpointer*>(&watchedWindow_));
    }
    for (GtkWidget* w : {signInButton_, cancelButton_, usernameField_, passwordField_, root_}) {
        g_signal_handlers_disconnect_by_data(w, this);
    }
    // Comes after the disconnects: leaving the window emits "hierarchy-changed", which would
    // otherwise call back into a form that is being destroyed.
    removeFromSuperview();
    g_object_unref(root_);
}

// Outside a window GTK returns the topmost ancestor, or the widget itself, and not null, so the
// type has to be tested.
bool RegistrationFormView::isInWindow() const { return GTK_IS_WINDOW(gtk_widget_get_toplevel(root_)); }

void RegistrationFormView::watchWindowKeys() {
    GtkWidget* toplevel = gtk_widget_get_toplevel(root_);
    GtkWidget* window = GTK_IS_WINDOW(toplevel) ? toplevel : nullptr;
    // The signal can arrive without a change of window; returning here avoids a second key
    // handler, which would handle each key twice.
    if (window == watchedWindow_) return;
    if (watchedWindow_) {
        g_signal_handler_disconnect(watchedWindow_, keyHandler_);
        g_object_remove_weak_pointer(G_OBJECT(watchedWindow_), reinterpret_cast<gpointer*>(&watchedWindow_));
        watchedWindow_ = nullptr;
    }
    if (window) {
        watchedWindow_ = window;
        // GObject sets watchedWindow_ to null when the window is destroyed, so a non-null value
        // means that keyHandler_ can still be disconnected.
        g_object_add_weak_pointer(G_OBJECT(watchedWindow_), reinterpret_cast<gpointer*>(&watchedWindow_));
        keyHandler_ = g_signal_connect(window, "key-press-event", G_CALLBACK(&RegistrationFormView::onWindowKey), this);
    }
}

// Handlers connected to the window run before its own key handling, which would pass the key to
// the focused widget. So Return submits even when Cancel has the focus.
gboolean RegistrationFormView::onWindowKey(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* self = static_cast<RegistrationFormView*>(data);
    switch (event->keyval) {
        case GDK_KEY_Return:
        case GDK_KEY_KP_Enter:
            if (gtk_widget_get_sensitive(self->signInButton_)) self->submit();
            // The key is consumed even when the button is insensitive; while busy it does not
            // reach any other widget.
            return TRUE;
        case GDK_KEY_Escape:
            if (gtk_widget_get_sensitive(self->cancelButton_)) self->cancel();
            return TRUE;
        default: return FALSE;
    }
}

void RegistrationFormView::setBusy(bool busy) {
    isBusy_ = busy;
    // Set before the notification, so that a screen reader asking for the states in response
    // already finds the new one.
    g_object_set_data(G_OBJECT(root_), busyKey, busy ? GINT_TO_POINTER(1) : nullptr);
    atk_object_notify_state_change(gtk_widget_get_accessible(root_), ATK_STATE_BUSY, busy);
    for (GtkWidget* control : {usernameField_, passwordField_, signInButton_, cancelButton_}) {
        gtk_widget_set_sensitive(control, !busy);
    }
    if (busy) {
        // A new attempt drops the previous error, both on screen and in the password field's
        // description. Leaving the busy state does not bring it back.
        gtk_widget_hide(errorLabel_);
        atk_object_set_description(gtk_widget_get_accessible(passwordField_), "");
        gtk_spinner_start(GTK_SPINNER(spinner_));
        gtk_widget_show(spinner_);
    } else {
        gtk_spinner_stop(GTK_SPINNER(spinner_));
        gtk_widget_hide(spinner_);
    }
}

// Call this after setBusy(false): an insensitive field cannot take the focus, and a later
// setBusy(true) hides the message again.
void RegistrationFormView::showError(const std::string& message) {
    gtk_label_set_text(GTK_LABEL(errorLabel_), message.c_str());
    gtk_widget_show(errorLabel_);
    atk_object_set_description(gtk_widget_get_accessible(passwordField_), message.c_str());
    // The user name stays, so only the password has to be typed again.
    gtk_entry_set_text(GTK_ENTRY(passwordField_), "");
    if (isInWindow()) gtk_widget_grab_focus(passwordField_);
}

void RegistrationFormView::removeFromSuperview() {
    // Without a parent this does nothing, so the owner may call it before the destructor does.
    if (GtkWidget* parent = gtk_widget_get_parent(root_)) gtk_container_remove(GTK_CONTAINER(parent), root_);
}

void RegistrationFormView::focusUsernameField() {
    if (isInWindow()) gtk_widget_grab_focus(usernameField_);
}

void RegistrationFormView::submit() {
    // The method is public, so it cannot rely on its callers having checked the button.
    if (isBusy_) return;
    std::string username = trimmedWhitespaceAndNewlines(gtk_entry_get_text(GTK_ENTRY(usernameField_)));
    // A name made of spaces alone is empty after trimming. A missing entry shows no message; it
    // just gets the focus.
    if (username.empty()) {
        if (isInWindow()) gtk_widget_grab_focus(usernameField_);
        return;
    }
    // Our copy goes (wiped) once the owner has its own, also if the callback throws.
    const SecretString password(gtk_entry_get_text(GTK_ENTRY(passwordField_)));
    // The password is tested and passed on untrimmed, since white space can be part of it.
    if (password.empty()) {
        if (isInWindow()) gtk_widget_grab_focus(passwordField_);
        return;
    }
    // The owner may drop the form from inside the callback.
    auto keepAlive = shared_from_this();
    // Calls a copy, so the callback may replace or clear onSubmit while it is still running.
    if (auto callback = onSubmit) callback(username, password.text());
}

// Unlike submit(), this does not look at isBusy_; during a check it is the insensitive Cancel
// button that holds back clicks and Escape.
void RegistrationFormView::cancel() {
    auto keepAlive = shared_from_this();
    if (auto callback = onCancel) callback();
}

}  // namespace torvane::psso::gtk
