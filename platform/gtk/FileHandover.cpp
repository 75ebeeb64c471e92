/*
 * Tries up to three ways of showing a file, each started when the one before it fails: launching
 * the type's default application, asking the file manager over the session bus, and opening the
 * containing folder. The first is tried directly in open; the others run from asynchronous GIO
 * callbacks. A single heap-allocated Pending carries the path and the caller's callback through
 * the chain. Each step either finishes it or passes it on, so the callback is called once.
 */
#include "platform/gtk/FileHandover.h"

#include <gio/gio.h>

#include <memory>

#include "platform/Log.h"
#include "platform/gtk/GRef.h"

namespace torvane::gtk {
namespace {

constexpr const char* fileManagerName = "org.freedesktop.FileManager1";
constexpr const char* fileManagerPath = "/org/freedesktop/FileManager1";

// Owned by a unique_ptr inside each function and released to GLib as the user data of the next
// callback, which takes ownership again at once. data is handed back untouched.
struct Pending {
    std::string path;
    void (*done)(FileHandover::Route, void*);
    void* data;

    void finish(FileHandover::Route route) const {
        if (done) done(route, data);
    }
};

// The last resort: Route::folder is reported even if the launch fails, so the caller still gets
// its answer; the failure itself goes to the log.
void openFolder(const Pending& pending) {
    GUniquePtr<char> folder(g_path_get_dirname(pending.path.c_str()));
    GUniquePtr<char> uri(g_filename_to_uri(folder.get(), nullptr, nullptr));
    GErrorOut error;
    if (!uri || !g_app_info_launch_default_for_uri(uri.get(), nullptr, error.out())) {
        log::programLine(std::string("Torvane Desktop: Could not show the downloaded file: ") +
                         (error ? error.message() : "no folder URI"));
    }
    pending.finish(FileHandover::Route::folder);
}

void showItemsAnswered(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GErrorOut error;
    auto reply = adoptGRef(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
    if (!reply) {
        openFolder(*pending);  // no file manager on the bus (or it failed)
        return;
    }
    pending->finish(FileHandover::Route::fileManager);
}

void busReady(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GErrorOut error;
    auto bus = adoptGRef(g_bus_get_finish(result, error.out()));
    GUniquePtr<char> uri(g_filename_to_uri(pending->path.c_str(), nullptr, nullptr));
    if (!bus || !uri) {
        openFolder(*pending);
        return;
    }
    // The array must end in null for "^as". The variant copies the strings, so uri may be freed
    // when this function returns, before the answer comes.
    const char* uris[] = {uri.get(), nullptr};
    // The bus starts a file manager that is not running yet, as a launcher would.
    g_dbus_connection_call(bus.get(), fileManagerName, fileManagerPath, fileManagerName, "ShowItems",
                           g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           showItemsAnswered, pending.release());
}

}  // namespace

void FileHandover::open(const std::string& path, const std::string& contentType, void (*done)(Route, void*),
                        void* data) {
    auto pending = std::make_unique<Pending>(Pending{path, done, data});
    if (auto handler = adoptGRef(g_app_info_get_default_for_type(contentType.c_str(), FALSE))) {
        auto file = adoptGRef(g_file_new_for_path(path.c_str()));
        // A one-element list on the stack is enough, as it only has to last for the launch call;
        // file keeps its own reference.
        GList files{file.get(), nullptr, nullptr};
        GErrorOut error;
        if (g_app_info_launch(handler.get(), &files, nullptr, error.out())) {
            // On this route done runs before open returns.
            pending->finish(Route::handler);
            return;
        }
        log::programLine(std::string("Torvane Desktop: Could not open the downloaded file: ") + error.message());
    }
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, busReady, pending.release());
}

}  // namespace torvane::gtk
