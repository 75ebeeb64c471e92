// The yardstick for the toast's start-up: the least a WebKitGTK program does to
// show a page. Prints "load-finished" when the page has loaded and stays until killed.
// With BARE_WEBKIT_SANDBOX=1 its web process runs in WebKit's sandbox, as the
// dock application's window does.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s URL\n", argv[0]);
        return 2;
    }
    gtk_init(&argc, &argv);
    const char* sandbox = std::getenv("BARE_WEBKIT_SANDBOX");
    if (sandbox && std::strcmp(sandbox, "1") == 0) {
        webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 665, 458);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                         if (event == WEBKIT_LOAD_FINISHED) {
                             std::printf("load-finished\n");
                             std::fflush(stdout);
                         }
                     }),
                     nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
