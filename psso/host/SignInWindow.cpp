/*
 * Puts the form in a top-level GTK window and spins a GLib main loop until an outcome is recorded.
 * A submission travels from the form's callback to a detached worker, which calls submit and posts
 * the answer back as an idle callback, so widgets are touched on the loop's thread alone. The
 * callbacks share one Session on the stack of runSignInWindow, and the first of them to record a
 * result also stops the loop.
 */
#include "psso/host/SignInWindow.h"

#include <gtk/gtk.h>

#include <memory>
#include <thread>

#include "platform/Translation.h"
#include "psso/RegistrationForm.h"
#include "psso/UserRegistrationError.h"
#include "psso/gtk/RegistrationFormView.h"

namespace torvane::psso::host {
namespace {

// Read and changed on the loop's thread; the worker merely passes its address along. An empty
// result means the window is still in use, and checking is true from a submission until its answer
// is handled.
struct Session {
    GMainLoop* loop = nullptr;
    std::shared_ptr<gtk::RegistrationFormView> form;
    std::optional<SignInResult> result;
    bool checking = false;
};

// The first outcome wins: if the window is closed during a check, cancelled stays recorded even
// when a success arrives later.
void end(Session& session, SignInResult result) {
    if (session.result) return;
    session.result = std::move(result);
    g_main_loop_quit(session.loop);
}

}  // namespace

std::optional<SignInResult> runSignInWindow(
    std::function<std::optional<ipc::Reply>(const std::string&, const ipc::Secret&)> submit) {
    translation::start();
    if (!gtk_init_check(nullptr, nullptr)) return std::nullopt;
    Session session;
    session.loop = g_main_loop_new(nullptr, FALSE);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), tr("Torvane Sign-On"));
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    GtkWidget* view = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_size_request(view, ExtensionView::formWidth, ExtensionView::formHeight);
    gtk_container_add(GTK_CONTAINER(window), view);
    session.form = std::make_shared<gtk::RegistrationFormView>(std::nullopt);
    gtk_box_pack_start(GTK_BOX(view), session.form->widget(), TRUE, TRUE, 0);

    // Closing the window is the system's cancellation.
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         end(*static_cast<Session*>(data), {SignInOutcome::cancelled, {}});
                         // TRUE stops GTK from destroying the window itself, so its widgets stay
                         // valid until the teardown after the loop.
                         return TRUE;
                     }),
                     &session);
    // The form's own cancel counts as failed with no message, unlike closing the window, which the
    // caller handles separately.
    session.form->onCancel = [&session] { end(session, {SignInOutcome::failed, {}}); };
    session.form->onSubmit = [&session, submit](const std::string& userName, const std::string& typed) {
        if (session.checking) return;
        session.checking = true;
        session.form->setBusy(true);
        // Held by pointer because the worker lambda's captures are const, yet wipe must still
        // change the secret.
        auto password = std::make_shared<ipc::Secret>(typed);
        struct Answer {
            Session* session;
            std::optional<ipc::Reply> reply;
        };
        // The worker is detached: a window closed during a check ends the
        // program, which closes the connection, and the daemon abandons the check.
        std::thread([submit, userName, password, &session] {
            auto* answer = new Answer{&session, submit(userName, *password)};
            password->wipe();
            // GLib accepts this call from another thread and runs the function on the loop's
            // thread, which takes over the answer.
            g_idle_add_full(
                G_PRIORITY_DEFAULT,
                [](gpointer data) -> gboolean {
                    std::unique_ptr<Answer> arrived(static_cast<Answer*>(data));
                    Session& s = *arrived->session;
                    s.checking = false;
                    if (s.result) return G_SOURCE_REMOVE;
                    const auto& reply = arrived->reply;
                    if (!reply) {
                        end(s, {SignInOutcome::failed, {}});
                    } else if (reply->result == ipc::Result::success) {
                        end(s, {SignInOutcome::success, {}});
                    } else if (reply->result == ipc::Result::retry) {
                        // A retry is the one reply that keeps the window open for another
                        // submission.
                        s.form->setBusy(false);
                        s.form->showError(UserRegistrationError::localizedUserMessage(reply->message));
                    } else {
                        end(s, {SignInOutcome::failed, reply->message});
                    }
                    return G_SOURCE_REMOVE;
                },
                answer, nullptr);
        }).detach();
    };

    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    session.form->focusUsernameField();
    g_main_loop_run(session.loop);
    g_main_loop_unref(session.loop);
    if (session.result->outcome != SignInOutcome::cancelled) {
        session.form->removeFromSuperview();
        gtk_widget_destroy(window);
        while (gtk_events_pending()) gtk_main_iteration();
    }
    return session.result;
}

}  // namespace torvane::psso::host
