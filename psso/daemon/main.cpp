// torvane-pssod: the sign-on daemon. It runs as root, owns the state
// directory (device keys, login configuration, user records) and performs
// every server exchange with the plug-in's core; torvane-psso and the other
// clients reach it over a local socket (psso/ipc/Protocol.h).
#include <glib-unix.h>
#include <glib.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "BuildConfig.h"
#include "platform/Log.h"
#include "platform/ProcessHardening.h"
#include "platform/gio/GioProxySource.h"
#include "platform/gtk/GLibMainLoop.h"
#include "platform/net/CurlHttpClient.h"
#include "psso/daemon/ExchangeRecorder.h"
#include "psso/daemon/RequestHandler.h"
#include "psso/daemon/SocketServer.h"
#include "psso/daemon/StateStore.h"

namespace {

using namespace torvane;
using namespace torvane::psso::daemon;

constexpr const char* usage =
    "usage: torvane-pssod [--socket PATH] [--state-dir DIR] [--profile FILE]\n"
    "Runs in the foreground; with systemd it reports readiness (Type=notify) and\n"
    "accepts its socket from socket activation.\n";

struct Options {
    std::string socket = psso::ipc::defaultSocketPath;
    std::string stateDir = "/var/lib/torvane-psso";
    std::string profile = "/etc/torvane/psso-profile.plist";
};

// Exits with 2, which sets a wrong command line apart from start-up failures, where main returns
// 1.
[[noreturn]] void badCommandLine(const std::string& message) {
    std::fprintf(stderr, "torvane-pssod: %s\n%s", message.c_str(), usage);
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options options;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Advances the loop's own index, so the value is not parsed as an option. For "--socket
        // /run/s" at index 0 it returns item 1 and leaves the index there, and the loop moves on
        // to 2. A missing or empty value ends the program; a repeated option keeps its last value.
        auto value = [&](const std::string& name) {
            if (i + 1 >= args.size() || args[i + 1].empty()) badCommandLine(name + " needs a value");
            return args[++i];
        };
        if (args[i] == "--socket") {
            options.socket = value("--socket");
        } else if (args[i] == "--state-dir") {
            options.stateDir = value("--state-dir");
        } else if (args[i] == "--profile") {
            options.profile = value("--profile");
        } else if (args[i] == "--help") {
            std::fputs(usage, stdout);
            std::exit(0);
        } else {
            badCommandLine("unknown argument " + args[i]);
        }
    }
    return options;
}

int fail(const std::string& message) {
    std::fprintf(stderr, "torvane-pssod: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options = parse(argc, argv);
    // Secrets live in this process: no core dumps, no ptrace by other users.
    keepSecretsOutOfDumps();
    log::setProgramIdentifier("torvane-pssod");
    ::umask(077);

    // The lock is taken before the socket is touched, because listenAt removes an existing socket:
    // a second daemon on the same state directory stops here and leaves the running one's socket
    // in place.
    std::shared_ptr<StateStore> state;
    try {
        state = std::make_shared<StateStore>(StateStore::open(options.stateDir));
        if (!state->lockForThisProcess()) {
            return fail("another torvane-pssod already uses " + options.stateDir);
        }
    } catch (const StateError& e) {
        return fail(e.what());
    }

    UniqueFd listener;
    // The argument 1 also clears the activation variables from the environment, so child processes
    // do not take the socket for theirs.
    int passed = ::sd_listen_fds(1);
    try {
        if (passed == 1) {
            listener.reset(SD_LISTEN_FDS_START);
        } else if (passed > 1) {
            return fail("socket activation passed more than one socket");
        } else {
            // Also reached when sd_listen_fds reports an error, as its result is then negative.
            listener = listenAt(options.socket);
        }
    } catch (const std::exception& e) {
        return fail(e.what());
    }

    auto mainLoop = std::make_shared<gtk::GLibMainLoop>();
    // The proxy settings of the daemon's environment (a system service has no
    // desktop settings: http_proxy, https_proxy, no_proxy from its unit).
    auto curl = std::make_shared<net::CurlHttpClient>("torvane-pssod", std::make_shared<gio::GioProxySource>());
    // One object serves both as the handler's HTTP client and as the log sink, wrapping the real
    // client and the system sink. It is installed before the handler and server exist, so their
    // log lines pass through it.
    auto recorder = std::make_shared<ExchangeRecorder>(curl, log::makeSystemSink());
    log::setSink(recorder);
    RequestHandler::Environment environment{mainLoop, recorder, state, options.profile};
    auto handler = std::make_shared<RequestHandler>(environment);
    auto server = std::make_unique<SocketServer>(std::move(listener), mainLoop, handler, SocketServer::Limits{});
    // Connections are accepted from now on, but their requests need the main thread, which is free
    // only once the loop below runs.
    server->start();

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // The plus sign turns the lambda into the plain function pointer GLib expects; that works only
    // without captures, so the loop travels as the data argument.
    auto quit = +[](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
    };
    // GLib calls these from the main loop and not inside the signal handler, so ordinary code may
    // run in them.
    g_unix_signal_add(SIGTERM, quit, loop);
    g_unix_signal_add(SIGINT, quit, loop);
    log::Logger(std::string(build::AppIdentifier) + ".pssod", "daemon")
        .notice("ready: state directory " + options.stateDir + ", socket " +
                (passed == 1 ? std::string("from socket activation") : options.socket));
    ::sd_notify(0, "READY=1");
    g_main_loop_run(loop);
    ::sd_notify(0, "STOPPING=1");
    // Joins the accept thread first, so nothing is accepted any more when the socket file goes.
    server.reset();
    // An activated socket belongs to systemd, which goes on listening on it, so its path is left
    // in place.
    if (passed != 1) ::unlink(options.socket.c_str());
    // Requests still running are abandoned; every state file is written whole.
    std::fflush(nullptr);
    ::_exit(0);
}
