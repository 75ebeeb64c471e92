// A downloaded file handed to the desktop by the routes it can take: the
// default application registered for its type, the file manager's ShowItems,
// the folder opened. The desktop is this test's own: a private session bus
// (with no service files, so nothing is activated behind the test's back), a
// stand-in application registered through XDG_DATA_HOME and mimeapps.list that
// records what it is given, and a stand-in file manager on that bus that
// records what it is asked to show.
#include "platform/gtk/FileHandover.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/gtk/GRef.h"
#include "tests/support/Eventually.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/TempDir.h"

namespace torvane::testing {
namespace {

using namespace std::chrono_literals;
using gtk::FileHandover::Route;

constexpr const char* profileType = "application/x-apple-aspen-config";

// A file that does not exist reads as an empty string, so a recorder that was never started simply
// shows as nothing opened.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// org.freedesktop.FileManager1 on its own connection, recording ShowItems.
class StandInFileManager {
public:
    // Takes its own connection to the bus, so calls reach it as they would reach another program.
    // The object is registered with this as its data, so the instance must stay where it is while
    // connected. GDBus delivers the calls through the main context of the registering thread,
    // which handOver() keeps turning while it waits.
    explicit StandInFileManager(const std::string& busAddress) {
        connection_ = gtk::adoptGRef(
            g_dbus_connection_new_for_address_sync(busAddress.c_str(),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, nullptr));
        static const char* xml =
            "<node><interface name='org.freedesktop.FileManager1'>"
            "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
            "</interface></node>";
        info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
        static const GDBusInterfaceVTable vtable{
            [](GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
               GDBusMethodInvocation* invocation, gpointer self) {
                if (std::string_view(method) == "ShowItems") {
                    GVariantIter* uris = nullptr;
                    const char* startupId = nullptr;
                    // The iterator is newly allocated and has to be freed, while strings read with
                    // & still belong to the message. They are copied into shown before the message
                    // goes away.
                    g_variant_get(parameters, "(as&s)", &uris, &startupId);
                    const char* uri = nullptr;
                    while (g_variant_iter_next(uris, "&s", &uri))
                        static_cast<StandInFileManager*>(self)->shown.push_back(uri);
                    g_variant_iter_free(uris);
                }
                // Answered after the URIs are stored, so a caller that has its reply can count on
                // shown being filled.
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            nullptr,
            nullptr,
            {}};
        g_dbus_connection_register_object(connection_.get(), "/org/freedesktop/FileManager1", info_->interfaces[0],
                                          &vtable, this, nullptr, nullptr);
        // The name is requested only after the object is registered, so whoever finds the name
        // also finds the object. The call is synchronous: the bus has dealt with it before the
        // constructor returns.
        auto reply = gtk::adoptGRef(g_dbus_connection_call_sync(
            connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.FileManager1", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            nullptr));
        owned_ = bool(reply);
    }
    ~StandInFileManager() {
        // Closing the connection makes the bus release the name, so the next case can run without
        // a file manager.
        if (connection_) g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
        if (info_) g_dbus_node_info_unref(info_);
    }
    bool owned() const { return owned_; }
    std::vector<std::string> shown;

private:
    gtk::GRefPtr<GDBusConnection> connection_;
    GDBusNodeInfo* info_ = nullptr;
    bool owned_ = false;
};

// Shares the fixture's directory, bus and recorder script across the suite through static members.
// The class has the same name as the code it tests, which is why that is written gtk::FileHandover
// here.
class FileHandover : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The environment has to be in place before GLib first asks for these directories, because
        // it remembers what it found for the rest of the process.
        home_ = new TempDir;
        ::setenv("HOME", home_->path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", home_->file("data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", home_->file("config").c_str(), 1);
        // No system applications and no system bus services: the test's own only.
        ::setenv("XDG_DATA_DIRS", home_->file("system").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", home_->file("system").c_str(), 1);
        std::filesystem::create_directories(home_->file("system"));
        ProcessOptions busOptions;
        busOptions.setEnv = {{"XDG_DATA_DIRS", home_->file("system")}};
        bus_ = new PrivateBus({}, busOptions);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
        // The script appends each argument as a line of its own. The quoted "$@" keeps a path with
        // spaces in one piece, so one opened file gives exactly one line.
        recorder_ =
            home_->write("recorder.sh", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + home_->file("opened.txt") + "'\n");
        ::chmod(recorder_.c_str(), 0755);
    }
    static void TearDownTestSuite() {
        // The bus goes first, as its environment points into the directory that is removed after
        // it.
        delete bus_;
        delete home_;
    }

    // The stand-in application, the default for exactly these types.
    static void registerRecorderFor(const std::vector<std::string>& types) {
        // Two files make a default application: the desktop entry says what it can open,
        // mimeapps.list says that it is preferred. For text/xml alone they get "text/xml;" and
        // "text/xml=torvane-test-recorder.desktop".
        std::string mimeTypes, defaults = "[Default Applications]\n";
        for (const auto& type : types) {
            mimeTypes += type + ";";
            defaults += type + "=torvane-test-recorder.desktop\n";
        }
        // Both files are written anew under the same names, so types registered by the case before
        // are gone. With %f the application receives a local path, not a URI.
        home_->write("data/applications/torvane-test-recorder.desktop",
                     "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + recorder_ +
                         " %f\nMimeType=" + mimeTypes + "\nNoDisplay=true\n");
        home_->write("config/mimeapps.list", defaults);
    }
    static std::vector<std::string> opened() {
        std::vector<std::string> lines;
        std::istringstream text(readFile(home_->file("opened.txt")));
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
    }

    static Route handOver(const std::string& path) {
        std::optional<Route> route;
        gtk::FileHandover::open(
            path, profileType, [](Route taken, void* data) { *static_cast<std::optional<Route>*>(data) = taken; },
            &route);
        pollUntil([&] { return route.has_value(); }, 30s, [] { g_main_context_iteration(nullptr, TRUE); });
        EXPECT_TRUE(route) << "the hand-over did not end";
        // The fallback only gives the function something to return; the expectation above has
        // already failed the test by then.
        return route.value_or(Route::handler);
    }

    static inline TempDir* home_ = nullptr;
    static inline PrivateBus* bus_ = nullptr;
    static inline std::string recorder_;
};

TEST_F(FileHandover, TheProfilesHandlerElseTheFileManagerElseTheFolder) {
    // Desktops know no profile type: what opens XML must never get one.
    const std::vector<std::string> xmlAndFolders = {"application/xml", "text/xml", "text/plain", "inode/directory"};
    std::vector<std::string> everything = xmlAndFolders;
    everything.push_back(profileType);
    struct Case {
        const char* name;
        std::vector<std::string> recorderTypes;
        bool fileManagerRuns;
        Route route;
    };
    // Each case takes away one more possibility, so the next route in the order has to be used.
    // The recorder handles inode/directory throughout, so in the first two cases the folder could
    // have been opened as well and must not be.
    const Case cases[] = {
        {"a handler for profiles", everything, true, Route::handler},
        {"only an XML viewer: the file manager", xmlAndFolders, true, Route::fileManager},
        {"no file manager: the folder", xmlAndFolders, false, Route::folder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(home_->file("opened.txt"));
        // The space in the name sets path and URI apart: the recorder gets the plain path, while
        // the file manager is sent a URI in which the space is %20.
        const std::string profile = home_->write("Downloads/Wi-Fi (1).mobileconfig", "<?xml version=\"1.0\"?><plist/>");
        registerRecorderFor(c.recorderTypes);
        // GIO notices the changed registration through its file monitors.
        const bool handled = std::count(c.recorderTypes.begin(), c.recorderTypes.end(), profileType) > 0;
        // Waits in both directions: for the handler to appear in the first case and for it to
        // vanish in the second. Handing over earlier could still meet the old registration. FALSE
        // also admits an application that takes paths only, as the recorder does.
        ASSERT_TRUE(eventually(
            [&] { return bool(gtk::adoptGRef(g_app_info_get_default_for_type(profileType, FALSE))) == handled; }, 10s));
        // Lives for one round of the loop, so its name is off the bus again before the next case
        // begins.
        std::unique_ptr<StandInFileManager> fileManager;
        if (c.fileManagerRuns) {
            fileManager = std::make_unique<StandInFileManager>(bus_->address());
            ASSERT_TRUE(fileManager->owned());
        }

        EXPECT_EQ(handOver(profile), c.route);
        gtk::GUniquePtr<char> uri(g_filename_to_uri(profile.c_str(), nullptr, nullptr));
        switch (c.route) {
            case Route::handler:
                // The recorder is a separate process and may write its line after the route has
                // been reported, so this has to be waited for. The file manager runs inside this
                // process, and its record is compared at once.
                EXPECT_TRUE(eventually([&] { return opened() == std::vector<std::string>{profile}; }, 10s))
                    << readFile(home_->file("opened.txt"));
                EXPECT_TRUE(fileManager->shown.empty());
                break;
            case Route::fileManager:
                EXPECT_EQ(fileManager->shown, std::vector<std::string>{uri.get()});
                EXPECT_TRUE(opened().empty()) << "the XML viewer was not started";
                break;
            case Route::folder:
                // The recorder is also the default for folders, so opening the folder shows up as
                // the path of Downloads and not of the profile in it.
                EXPECT_TRUE(
                    eventually([&] { return opened() == std::vector<std::string>{home_->file("Downloads")}; }, 10s))
                    << readFile(home_->file("opened.txt"));
                break;
        }
    }
}

}  // namespace
}  // namespace torvane::testing
