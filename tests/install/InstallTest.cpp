// `cmake --install` into a temporary prefix, then what the desktop does with
// the installed files: the entries pass desktop-file-validate and start the
// installed program, GLib finds the handler of torvane: links once the desktop
// database is updated, and the installed program shows a toast with the UI
// module and the web-process extension it finds beside itself; the installed
// sign-on daemon serves the installed client.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"
#include "tests/toast/e2e/TestDesktop.h"

namespace torvane::e2e {
namespace {

namespace fs = std::filesystem;

const std::string appID = TORVANE_APP_IDENTIFIER;
const std::string entryName = appID + ".desktop";

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The value of "Key=" in a desktop entry or service file; empty when absent.
std::string keyValue(const std::string& text, const std::string& key) {
    std::string lineStart = key + "=";
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (text.compare(at, lineStart.size(), lineStart) == 0)
            return text.substr(at + lineStart.size(), end - at - lineStart.size());
        at = end + 1;
    }
    return {};
}

// Width and height from a PNG's header chunk.
std::pair<int, int> pngSize(const std::string& path) {
    std::string bytes = readFile(path);
    if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
    auto big = [&](size_t at) {
        return int((unsigned char)bytes[at]) << 24 | int((unsigned char)bytes[at + 1]) << 16 |
               int((unsigned char)bytes[at + 2]) << 8 | int((unsigned char)bytes[at + 3]);
    };
    return {big(16), big(20)};
}

// The elements of an XML document, each with its path ("component/provides/binary"),
// attributes and text; empty when it is not well-formed.
struct XmlElement {
    std::string path;
    std::map<std::string, std::string> attributes;
    std::string text;
};
std::vector<XmlElement> readXml(const std::string& text) {
    struct State {
        std::vector<XmlElement> elements;
        std::vector<size_t> open;
    } state;
    GMarkupParser parser{};
    parser.start_element = [](GMarkupParseContext*, const char* name, const char** names, const char** values,
                              gpointer data, GError**) {
        auto& s = *static_cast<State*>(data);
        XmlElement element;
        element.path = (s.open.empty() ? "" : s.elements[s.open.back()].path + "/") + name;
        for (size_t i = 0; names[i]; ++i) element.attributes[names[i]] = values[i];
        s.open.push_back(s.elements.size());
        s.elements.push_back(std::move(element));
    };
    parser.end_element = [](GMarkupParseContext*, const char*, gpointer data, GError**) {
        static_cast<State*>(data)->open.pop_back();
    };
    parser.text = [](GMarkupParseContext*, const char* chunk, gsize length, gpointer data, GError**) {
        auto& s = *static_cast<State*>(data);
        if (!s.open.empty()) s.elements[s.open.back()].text.append(chunk, length);
    };
    GMarkupParseContext* context = g_markup_parse_context_new(&parser, G_MARKUP_DEFAULT_FLAGS, &state, nullptr);
    bool parsed = g_markup_parse_context_parse(context, text.data(), gssize(text.size()), nullptr) &&
                  g_markup_parse_context_end_parse(context, nullptr);
    g_markup_parse_context_free(context);
    return parsed ? state.elements : std::vector<XmlElement>{};
}
std::vector<std::string> textsAt(const std::vector<XmlElement>& elements, const std::string& path) {
    std::vector<std::string> texts;
    for (const auto& e : elements)
        if (e.path == path) texts.push_back(e.text);
    return texts;
}

class InstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        prefix = directory.file("usr");
        auto install = run({TORVANE_CMAKE, "--install", TORVANE_BINARY_DIR, "--prefix", prefix});
        ASSERT_EQ(install.exitStatus, 0) << install.out << install.err;
    }

    std::string installed(const std::string& relative) const { return prefix + "/" + relative; }
    std::string program() const { return installed("bin/TorvaneDesktop"); }

    // A command with the desktop's lookup directories inside the prefix and
    // the generic (no desktop environment) behaviour of xdg-utils.
    Finished runInPrefix(std::vector<std::string> argv) const {
        std::vector<std::string> command{"env",
                                         "-u",
                                         "XDG_CURRENT_DESKTOP",
                                         "-u",
                                         "DESKTOP_SESSION",
                                         "XDG_DATA_DIRS=" + installed("share"),
                                         "XDG_DATA_HOME=" + directory.file("data-home"),
                                         "XDG_CONFIG_HOME=" + directory.file("config-home"),
                                         "XDG_CONFIG_DIRS=" + installed("etc/xdg")};
        command.insert(command.end(), argv.begin(), argv.end());
        return run(command);
    }

    testing::TempDir directory;
    std::string prefix;
};

TEST_F(InstallTest, PutsEveryPieceWhereTheProgramsLookForIt) {
    const char* executables[] = {"bin/TorvaneDesktop", "bin/torvane-psso", "sbin/torvane-pssod"};
    for (const char* file : executables) {
        SCOPED_TRACE(file);
        EXPECT_EQ(::access(installed(file).c_str(), X_OK), 0);
    }
    // UiModule looks in ../lib/torvane; the toast's extension directory is
    // beside the UI module.
    const std::string files[] = {
        "lib/torvane/torvane-ui.so",
        "lib/torvane/torvane-instance.so",
        "lib/torvane/torvane-dock.so",
        "lib/torvane/toast-web-extension/torvane-toast-bridge.so",
        "lib/torvane/TorvanePSSOExtension.so",
        "share/applications/" + entryName,
        "etc/xdg/autostart/" + entryName,
        "share/dbus-1/services/" + appID + ".service",
        "share/icons/hicolor/scalable/apps/" + appID + ".svg",
        "share/man/man1/TorvaneDesktop.1.gz",
        "share/man/man1/torvane-psso.1.gz",
        "share/man/man8/torvane-pssod.8.gz",
        "share/man/man8/pam_torvane.8.gz",
        "lib/systemd/system/torvane-pssod.service",
        "lib/systemd/system/torvane-pssod.socket",
        "lib/systemd/system/torvane-psso-register.service",
        "share/doc/torvane-desktop/copyright",
        "share/doc/torvane-desktop/changelog.Debian.gz",
        "share/lintian/overrides/torvane-desktop",
        "share/mime/packages/" + appID + ".xml",
        "share/metainfo/" + appID + ".metainfo.xml",
        "share/metainfo/" + appID + ".psso.metainfo.xml",
        "share/locale/de/LC_MESSAGES/torvane-desktop.mo",
    };
    for (const auto& file : files) {
        SCOPED_TRACE(file);
        EXPECT_TRUE(fs::is_regular_file(installed(file)));
    }
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        SCOPED_TRACE(size);
        std::string dimension = std::to_string(size);
        auto [width, height] =
            pngSize(installed("share/icons/hicolor/" + dimension + "x" + dimension + "/apps/" + appID + ".png"));
        EXPECT_EQ(width, size);
        EXPECT_EQ(height, size);
    }
}

TEST_F(InstallTest, EntriesAreValid) {
    struct Case {
        std::string file;
        bool desktopEntry;
    };
    const Case cases[] = {
        {"share/applications/" + entryName, true},
        {"etc/xdg/autostart/" + entryName, true},
        {"share/dbus-1/services/" + appID + ".service", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::string text = readFile(installed(c.file));
        if (c.desktopEntry) {
            auto validation = run({"desktop-file-validate", installed(c.file)});
            EXPECT_EQ(validation.exitStatus, 0);
            EXPECT_EQ(validation.out + validation.err, "");
            EXPECT_EQ(keyValue(text, "TryExec"), program());
            EXPECT_EQ(keyValue(text, "Icon"), appID);
        } else {
            EXPECT_EQ(keyValue(text, "Name"), appID);
        }
    }
    std::string entry = readFile(installed("share/applications/" + entryName));
    EXPECT_EQ(keyValue(entry, "MimeType"), "x-scheme-handler/torvane;");
    EXPECT_EQ(keyValue(entry, "DBusActivatable"), "true");
    EXPECT_EQ(keyValue(readFile(installed("etc/xdg/autostart/" + entryName)), "NoDisplay"), "true");
}

// What software centres list: both components pass AppStream's validator
// without a single remark, and agree with what is installed beside them (the
// desktop entry, the links it handles, its bus name, the programs), with the
// changelog's versions, the copyright file's licence and the pictures in
// docs/images.
TEST_F(InstallTest, SoftwareCentresMetadataIsValidAndAgreesWithTheInstalledFiles) {
    struct Case {
        std::string id;
        std::string type;
        std::vector<std::string> programs;
    };
    const Case cases[] = {
        {appID, "desktop-application", {"bin/TorvaneDesktop"}},
        {appID + ".psso", "console-application", {"bin/torvane-psso", "sbin/torvane-pssod"}},
    };
    // The changelog's upstream versions, newest first, each once.
    std::vector<std::string> versions;
    std::istringstream changelog(readFile(TORVANE_SOURCE_DIR "/packaging/debian/changelog"));
    for (std::string line; std::getline(changelog, line);) {
        if (line.empty() || line[0] == ' ') continue;
        auto open = line.find(" ("), dash = line.rfind('-', line.find(')'));
        ASSERT_NE(open, std::string::npos) << line;
        std::string version = line.substr(open + 2, dash - open - 2);
        if (versions.empty() || versions.back() != version) versions.push_back(version);
    }
    ASSERT_FALSE(versions.empty());
    // The licence of the first (the "Files: *") paragraph.
    const std::string copyright = readFile(TORVANE_SOURCE_DIR "/packaging/debian/copyright");
    const size_t licenceAt = copyright.find("\nLicense: ") + 10;
    ASSERT_GT(licenceAt, 10u);
    const std::string licence = copyright.substr(licenceAt, copyright.find('\n', licenceAt) - licenceAt);
    const std::string entry = readFile(installed("share/applications/" + entryName));
    // The installed tree as AppStream's own tools read it: each launchable's desktop entry found and valid.
    auto tree = run({"appstreamcli", "validate-tree", "--pedantic", "--strict", "--no-net", prefix});
    EXPECT_EQ(tree.exitStatus, 0);
    EXPECT_EQ(tree.out + tree.err, "\u2714 Validation was successful.\n");

    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const std::string file = installed("share/metainfo/" + c.id + ".metainfo.xml");
        auto validation = run({"appstreamcli", "validate", "--pedantic", "--strict", "--no-net", file});
        EXPECT_EQ(validation.exitStatus, 0);
        EXPECT_EQ(validation.out + validation.err, "\u2714 Validation was successful.\n");

        auto xml = readXml(readFile(file));
        ASSERT_FALSE(xml.empty());
        EXPECT_EQ(xml[0].attributes["type"], c.type);
        EXPECT_EQ(textsAt(xml, "component/id"), std::vector<std::string>{c.id});
        std::vector<std::string> binaries;
        for (const auto& program : c.programs) {
            EXPECT_EQ(::access(installed(program).c_str(), X_OK), 0) << program;
            binaries.push_back(fs::path(program).filename());
        }
        EXPECT_EQ(textsAt(xml, "component/provides/binary"), binaries);
        EXPECT_EQ(textsAt(xml, "component/project_license"),
                  std::vector<std::string>{licence == "proprietary" ? "LicenseRef-proprietary" : licence});

        std::vector<std::string> released;
        for (const auto& e : xml)
            if (e.path == "component/releases/release") released.push_back(e.attributes.at("version"));
        EXPECT_EQ(released, versions);

        auto pictures = textsAt(xml, "component/screenshots/screenshot/image");
        EXPECT_FALSE(pictures.empty());
        for (const auto& e : xml) {
            if (e.path != "component/screenshots/screenshot/image") continue;
            SCOPED_TRACE(e.text);
            const std::string base = TORVANE_IMAGES_URL "/";
            ASSERT_EQ(e.text.rfind(base, 0), 0u);
            auto [width, height] = pngSize(TORVANE_SOURCE_DIR "/docs/images/" + e.text.substr(base.size()));
            EXPECT_GT(width, 0) << "a picture in docs/images";
            EXPECT_EQ(std::to_string(width), e.attributes.at("width"));
            EXPECT_EQ(std::to_string(height), e.attributes.at("height"));
        }

        if (c.type == "desktop-application") {
            // The desktop entry it launches, the links that entry handles, the name it is activated by.
            EXPECT_EQ(textsAt(xml, "component/launchable"), std::vector<std::string>{entryName});
            for (const auto& e : xml) {
                if (e.path == "component/launchable") {
                    EXPECT_EQ(e.attributes.at("type"), "desktop-id");
                }
            }
            std::vector<std::string> types;
            std::istringstream mimeTypes(keyValue(entry, "MimeType"));
            for (std::string type; std::getline(mimeTypes, type, ';');) types.push_back(type);
            EXPECT_EQ(textsAt(xml, "component/provides/mediatype"), types);
            EXPECT_EQ(textsAt(xml, "component/provides/dbus"),
                      std::vector<std::string>{
                          keyValue(readFile(installed("share/dbus-1/services/" + appID + ".service")), "Name")});
        }
    }
}

// The entries and the installed catalogue in German; English where no
// language is asked for.
TEST_F(InstallTest, TranslationsAreInstalled) {
    std::string entry = readFile(installed("share/applications/" + entryName));
    EXPECT_EQ(keyValue(entry, "Name"), "Torvane Desktop");
    EXPECT_EQ(keyValue(entry, "Name[de]"), "Torvane Desktop");
    EXPECT_EQ(keyValue(entry, "GenericName[de]"), "Self-Service");
    EXPECT_EQ(keyValue(entry, "Comment"), "Install your organization's apps and see what this device needs");
    EXPECT_EQ(keyValue(entry, "Comment[de]"),
              "Die Apps Ihrer Organisation installieren und sehen, was dieses Gerät braucht");
    EXPECT_EQ(keyValue(entry, "Keywords[de]"), "Self-Service;Gerät;Software;installieren;Richtlinie;");
    std::string autostart = readFile(installed("etc/xdg/autostart/" + entryName));
    EXPECT_EQ(keyValue(autostart, "Comment[de]"),
              "Hält das Statusabzeichen dieses Geräts aktuell; das Fenster öffnet sich, wenn Sie es wünschen");

    struct Case {
        const char* language;
        const char* text;
    };
    const Case cases[] = {{"de", "Beenden"}, {"en", "Quit"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        auto looked = run({"env", "LC_ALL=C.UTF-8", std::string("LANGUAGE=") + c.language,
                           "TEXTDOMAINDIR=" + installed("share/locale"), "gettext", "torvane-desktop", "Quit"});
        EXPECT_EQ(looked.exitStatus, 0);
        EXPECT_EQ(looked.out, c.text);
    }
}

// The processes running the installed program, with their arguments.
std::map<pid_t, std::vector<std::string>> processesRunning(const std::string& executable) {
    std::map<pid_t, std::vector<std::string>> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code error;
        auto exe = fs::read_symlink(entry.path() / "exe", error);
        const pid_t pid = std::stoi(name);
        if (error || exe != executable || !isAlive(pid)) continue;
        std::string cmdline = readFile(entry.path() / "cmdline");
        std::vector<std::string> arguments;
        for (size_t at = 0; at < cmdline.size();) {
            size_t end = cmdline.find('\0', at);
            if (end == std::string::npos) end = cmdline.size();
            arguments.push_back(cmdline.substr(at, end - at));
            at = end + 1;
        }
        if (!arguments.empty()) arguments.erase(arguments.begin());
        found[pid] = arguments;
    }
    return found;
}

// The entries as the desktop uses them, and the process that then runs is the
// installed program with the entry's arguments: the desktop entries through
// `gio launch` (GLib's launcher, which runs an entry given by its file through
// its Exec line), the service file through the session bus's activation. (A
// link reaching the program through D-Bus activation of the desktop entry is
// DockApplication's test.)
TEST_F(InstallTest, EntriesStartTheInstalledProgram) {
    const std::string socket = directory.file("bus");
    // The session bus finds the installed service file, as it would in /usr/share.
    const pid_t bus = spawnProcess({"env", "XDG_DATA_DIRS=" + installed("share") + ":/usr/share", "dbus-daemon",
                                    "--session", "--nofork", "--nosyslog", "--address=unix:path=" + socket});
    struct Ending {
        pid_t pid;
        ~Ending() {
            ::kill(pid, SIGTERM);
            waitExit(pid, 10s);
        }
    } busEnds{bus};
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(socket); }, 30s));

    struct Case {
        const char* name;
        std::vector<std::string> launcher;
        std::vector<std::string> expected;  // the arguments the program runs with
    };
    const std::string link = "torvane://refetch";
    const std::string output = directory.file("launcher-output");
    const Case cases[] = {
        {"the link handler", {"gio", "launch", installed("share/applications/" + entryName), link}, {"--open", link}},
        {"the login start", {"gio", "launch", installed("etc/xdg/autostart/" + entryName)}, {"--background"}},
        {"the service file",
         {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
          "org.freedesktop.DBus.StartServiceByName", "string:" + appID, "uint32:0"},
         {"--gapplication-service"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(processesRunning(program()).empty());
        // The program keeps the launcher's output streams: they go to a file,
        // or reading them would wait for the program to end.
        std::vector<std::string> command{"env",
                                         "NO_AT_BRIDGE=1",
                                         "DBUS_SESSION_BUS_ADDRESS=unix:path=" + socket,
                                         "sh",
                                         "-c",
                                         "exec \"$@\" >\"$0\" 2>&1",
                                         output};
        command.insert(command.end(), c.launcher.begin(), c.launcher.end());
        auto launched = runInPrefix(command);
        EXPECT_EQ(launched.exitStatus, 0) << readFile(output);
        std::map<pid_t, std::vector<std::string>> running;
        EXPECT_TRUE(testing::eventually([&] { return !(running = processesRunning(program())).empty(); }, 30s))
            << "the installed program runs";
        ASSERT_LE(running.size(), 1u);
        for (const auto& [pid, arguments] : running) {
            EXPECT_EQ(arguments, c.expected);
            ::kill(pid, SIGTERM);
            waitExit(pid, 1s);  // ours to reap when it was started by gio (a subreaper here)
            EXPECT_TRUE(testing::eventually([&] { return processesRunning(program()).empty(); }, 20s));
        }
    }
}

TEST_F(InstallTest, GLibFindsTheLinkHandlerOnceTheDesktopDatabaseIsUpdated) {
    // GLib reads handlers from mimeinfo.cache only: before the update it has none.
    auto before = runInPrefix({"gio", "mime", "x-scheme-handler/torvane"});
    EXPECT_EQ(before.out.find(entryName), std::string::npos) << before.out;

    auto update = run({"update-desktop-database", installed("share/applications")});
    ASSERT_EQ(update.exitStatus, 0) << update.err;

    auto gio = runInPrefix({"gio", "mime", "x-scheme-handler/torvane"});
    EXPECT_EQ(gio.exitStatus, 0) << gio.err;
    EXPECT_NE(gio.out.find("Default application for “x-scheme-handler/torvane”: " + entryName), std::string::npos)
        << gio.out;
    auto xdg = runInPrefix({"xdg-mime", "query", "default", "x-scheme-handler/torvane"});
    EXPECT_EQ(xdg.exitStatus, 0) << xdg.err;
    EXPECT_EQ(xdg.out, entryName + "\n");
}

// The profile the sign-on tests give the daemon: a server that never answers
// (nothing listens on port 9), so no request may reach it.
std::string writeSignOnProfile(const testing::TempDir& directory) {
    return directory.write(
        "psso-profile.plist",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>ExtensionData</key><dict><key>BaseURL</key>"
        "<string>https://localhost:9</string></dict><key>RegistrationToken</key><string>unused</string></dict></"
        "plist>");
}

bool acceptsConnections(const std::string& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) ::close(fd);
    return connected;
}

// The files a running process maps, by their paths.
std::vector<std::string> mappedFiles(pid_t pid) {
    std::vector<std::string> files;
    std::istringstream maps(readFile("/proc/" + std::to_string(pid) + "/maps"));
    for (std::string line; std::getline(maps, line);) {
        size_t at = line.find(" /");
        if (at != std::string::npos) files.push_back(line.substr(at + 1));
    }
    return files;
}

// The installed sign-on daemon and the installed client work together from
// the prefix: the daemon listens on its socket; a user registration that may
// not ask the user, for an account with no saved name, gets its answer
// (userInterfaceRequired) without reaching any server; status answers; SIGTERM
// ends the daemon, which removes its socket. Neither program uses a file of
// the source or build tree: the daemon maps none, and the client's dynamic
// loader names none (its program is the installed one).
TEST_F(InstallTest, InstalledSignOnDaemonServesTheInstalledClient) {
    const std::string profile = writeSignOnProfile(directory);
    const std::string socket = directory.file("pssod.socket");
    const std::string daemonErr = directory.file("pssod.err");
    const std::string daemonProgram = installed("sbin/torvane-pssod");
    const std::string client = installed("bin/torvane-psso");
    const std::string tree = TORVANE_SOURCE_DIR;  // the build tree is below it

    int errFd = ::open(daemonErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(errFd, 0);
    const pid_t daemon = spawnProcess(
        {daemonProgram, "--socket", socket, "--state-dir", directory.file("psso-state"), "--profile", profile}, -1,
        errFd);
    ::close(errFd);
    struct Ending {
        pid_t pid;
        bool reaped = false;
        ~Ending() {
            if (reaped) return;
            ::kill(pid, SIGKILL);
            waitExit(pid, 10s);
        }
    } daemonEnds{daemon};
    ASSERT_TRUE(testing::eventually([&] { return !isAlive(daemon) || acceptsConnections(socket); }, 30s));
    ASSERT_TRUE(isAlive(daemon)) << readFile(daemonErr);

    const auto mapped = mappedFiles(daemon);
    EXPECT_NE(std::find(mapped.begin(), mapped.end(), fs::canonical(daemonProgram).string()), mapped.end());
    for (const auto& file : mapped) EXPECT_NE(file.rfind(tree + "/", 0), 0u) << file;

    auto registration = run({"env", "LD_DEBUG=libs", client, "--socket", socket, "register-user", "--account",
                             "someone", "--no-interaction"});
    EXPECT_EQ(registration.exitStatus, 3) << registration.err;
    EXPECT_EQ(registration.out, "userInterfaceRequired\n");
    EXPECT_NE(registration.err.find("initialize program: " + client + "\n"), std::string::npos) << registration.err;
    EXPECT_EQ(registration.err.find(tree + "/"), std::string::npos) << registration.err;

    auto status = run({client, "--socket", socket, "status"});
    EXPECT_EQ(status.exitStatus, 0) << status.err;
    EXPECT_EQ(status.out.rfind("{", 0), 0u) << status.out;
    EXPECT_NE(status.out.find("\"registered\": false"), std::string::npos) << status.out;

    ASSERT_EQ(::kill(daemon, SIGTERM), 0);
    auto ended = waitExit(daemon, 30s);
    daemonEnds.reaped = ended.has_value();
    EXPECT_EQ(ended, std::optional<int>(0)) << readFile(daemonErr);
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
}

// A sign-on state directory that cannot be written (a read-only bind mount, in
// a mount namespace of its own: the tests run as root, so permissions would not
// stop a write): the daemon could never save what it is there for, so it
// refuses to start, with status 1 and one line naming the system's reason, and
// leaves nothing behind: no file in the directory, no socket.
TEST_F(InstallTest, InstalledSignOnDaemonRefusesAReadOnlyStateDirectory) {
    const std::string profile = writeSignOnProfile(directory);
    const std::string socket = directory.file("pssod.socket");
    const std::string state = directory.file("psso-state");
    fs::create_directories(state);
    fs::permissions(state, fs::perms::owner_all, fs::perm_options::replace);
    auto started =
        run({"unshare", "-m", "--propagation", "private", "sh", "-c",
             "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && exec \"$@\"", state,
             installed("sbin/torvane-pssod"), "--socket", socket, "--state-dir", state, "--profile", profile},
            30s);
    EXPECT_EQ(started.exitStatus, 1) << started.err;
    EXPECT_EQ(started.out, "");
    EXPECT_EQ(started.err.rfind("torvane-pssod: ", 0), 0u) << started.err;
    EXPECT_EQ(std::count(started.err.begin(), started.err.end(), '\n'), 1) << started.err;
    EXPECT_NE(started.err.find(": Read-only file system\n"), std::string::npos) << started.err;
    EXPECT_TRUE(fs::is_empty(state));
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
}

// The manual page is written at install time: its FILES name this prefix's
// files, and as the package installs it, it formats without warnings (as
// lintian checks it).
TEST_F(InstallTest, TheManualPageNamesTheFilesWhereThisInstallPutThem) {
    auto page = run({"gzip", "-dc", installed("share/man/man1/TorvaneDesktop.1.gz")});
    ASSERT_EQ(page.exitStatus, 0) << page.err;
    const std::string named[] = {
        installed("share/applications/") + entryName,
        installed("etc/xdg/autostart/") + entryName,
        installed("share/dbus\\-1/services/") + appID + ".service",
        installed("share/mime/packages/") + appID + ".xml",
        installed("share/locale/") + "*/LC_MESSAGES/torvane\\-desktop.mo",
        "$XDG_CONFIG_HOME/" + appID + "/window\\-frames.ini",
        "$XDG_RUNTIME_DIR/" + appID + ".notify.lock",
    };
    for (const auto& file : named) {
        SCOPED_TRACE(file);
        EXPECT_NE(page.out.find(".I " + file + "\n"), std::string::npos);
    }
    EXPECT_EQ(page.out.find("/usr/local"), std::string::npos);
    EXPECT_NE(page.out.find(".SH KEYBOARD SHORTCUTS"), std::string::npos);

    // As the package installs it (prefix /usr; this test's prefix is too long for an 80-column line).
    const std::string stage = directory.file("stage");
    auto packaged =
        run({"env", "DESTDIR=" + stage, TORVANE_CMAKE, "--install", TORVANE_BINARY_DIR, "--prefix", "/usr"});
    ASSERT_EQ(packaged.exitStatus, 0) << packaged.err;
    const std::string packagedPage = stage + "/usr/share/man/man1/TorvaneDesktop.1.gz";
    EXPECT_NE(run({"gzip", "-dc", packagedPage}).out.find(".I /etc/xdg/autostart/" + entryName + "\n"),
              std::string::npos);
    EXPECT_NE(run({"gzip", "-dc", stage + "/usr/share/man/man8/torvane-pssod.8.gz"})
                  .out.find(".I /usr/lib/systemd/system/torvane-pssod.socket\n"),
              std::string::npos);
    // Every page the package installs, in its section's directory.
    for (const char* pageFile :
         {"man1/TorvaneDesktop.1.gz", "man1/torvane-psso.1.gz", "man8/torvane-pssod.8.gz", "man8/pam_torvane.8.gz"}) {
        SCOPED_TRACE(pageFile);
        auto formatted = run({"env", "LC_ALL=C.UTF-8", "MANROFFSEQ=", "MANWIDTH=80", "man", "--warnings", "-E", "UTF-8",
                              "-l", "-Tutf8", "-Z", stage + "/usr/share/man/" + pageFile});
        EXPECT_EQ(formatted.exitStatus, 0);
        EXPECT_EQ(formatted.err, "");
        EXPECT_FALSE(formatted.out.empty());
    }
}

// A downloaded profile is XML (or, signed, binary): without our MIME package
// the desktop takes the XML kind for XML viewers; once the MIME database is
// updated (the package's dependency shared-mime-info does that by trigger) it
// has the profile type, whatever its content.
TEST_F(InstallTest, ProfilesHaveTheirOwnTypeOnceTheMimeDatabaseIsUpdated) {
    const std::string profiles[] = {
        directory.write("Wi-Fi.mobileconfig", "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict/></plist>\n"),
        directory.write("Signed.MOBILECONFIG", std::string("\x30\x82\x1f\x2a\x06\x09\x2a\x86\x48\x86\xf7\x0d", 12)),
    };
    auto typeOf = [&](const std::string& file) {
        // The installed prefix first, then the system's database (which knows XML).
        auto info =
            run({"env", "XDG_DATA_DIRS=" + installed("share") + ":/usr/share",
                 "XDG_DATA_HOME=" + directory.file("data-home"), "gio", "info", "-a", "standard::content-type", file});
        auto at = info.out.find("standard::content-type: ");
        return at == std::string::npos ? info.out + info.err
                                       : info.out.substr(at + 24, info.out.find('\n', at) - at - 24);
    };
    EXPECT_EQ(typeOf(profiles[0]), "application/xml") << "not known before the update";

    auto update = run({"update-mime-database", installed("share/mime")});
    ASSERT_EQ(update.exitStatus, 0) << update.err;
    for (const auto& profile : profiles) {
        SCOPED_TRACE(profile);
        EXPECT_EQ(typeOf(profile), "application/x-apple-aspen-config");
    }
}

TEST_F(InstallTest, InstalledNotifyShowsItsToastThroughTheInstalledModules) {
    TestDesktop desktop(TestDesktop::Options{});
    // The page posts "ready", then "dismiss" through the bridge: only a loaded
    // web-process extension carries it.
    auto parent = run({program(), "notify", "--url", desktop.url("/toast/dismiss?delay_ms=4000&reason=installed")});
    EXPECT_EQ(parent.exitStatus, 0) << parent.err;
    EXPECT_EQ(parent.out, "Notification displayed.\n");
    auto child = desktop.toastChild();
    ASSERT_TRUE(child.has_value());
    ToastProcess toast(*child);
    std::string maps = readFile("/proc/" + std::to_string(*child) + "/maps");
    EXPECT_NE(maps.find(installed("lib/torvane/torvane-ui.so")), std::string::npos);
    EXPECT_EQ(toast.waitExit(), 0);
    EXPECT_TRUE(desktop.journal().waitFor("dismissed reason=installed"));
    EXPECT_TRUE(desktop.journal().waitFor("toast displayed"));
    EXPECT_FALSE(desktop.journal().contains("bridge: the page's process has no bridge; the page cannot post messages"));
}

}  // namespace
}  // namespace torvane::e2e
