// Program entry: route the command line to the dock application, the notify
// command or a usage message.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "BuildConfig.h"
#include "app/CLI.h"
#include "app/gio/DockEntry.h"
#include "app/gio/FrontDoor.h"
#include "notify/ExitCode.h"
#include "notify/NotificationLock.h"
#include "notify/NotifyCommand.h"
#include "platform/Log.h"
#include "platform/ScreenLock.h"
#include "platform/StartupTrace.h"
#include "platform/UiModule.h"
#include "platform/Url.h"
#include "platform/Utf8.h"

using namespace torvane;

namespace {

[[noreturn]] void cannotLoad(const std::string& error) {
    log::programLine("Torvane Desktop: Cannot load the user interface: " + error);
    CLI::emit("Torvane Desktop: Cannot load the user interface: " + error, true);
    std::exit(1);
}

// The dock application. Whether this launch is the one instance is settled
// first, by the small front-door module; only the primary loads the toolkit.
[[noreturn]] void runGUI(const CLI::RunGUI& launch) {
    std::string error;
    auto start = reinterpret_cast<FrontDoor::StartFunction>(
        UiModule::symbol(FrontDoor::moduleName, FrontDoor::startEntryPoint, &error));
    if (!start) cannotLoad(error);
    // Links of another scheme are ignored; the launch still counts as a reopen.
    std::optional<std::string> link;
    if (launch.openURL) {
        auto url = Url::parse(*launch.openURL);
        if (url && url->schemeLower() == "torvane") link = url->absoluteString();
    }
    void* frontDoor = nullptr;
    auto decision = FrontDoor::Start(start(std::string(build::AppIdentifier).c_str(), link ? link->c_str() : nullptr,
                                           launch.background, launch.busService, &frontDoor));
    if (decision != FrontDoor::Start::primary) std::exit(0);
    startup::mark("front door registered");

    // The primary stays on GLib and GIO; its window runs in a process of its own.
    auto run = reinterpret_cast<DockEntry::RunFunction>(
        UiModule::symbol(DockEntry::moduleName, DockEntry::runEntryPoint, &error));
    if (!run) cannotLoad(error);
    startup::mark("dock module loaded");
    std::exit(run(frontDoor, link ? link->c_str() : nullptr, launch.background));
}

// The window process: only with a socket whose other end is the process that
// started this one, the primary. It ends with the primary.
[[noreturn]] void runWindowProcess(int argc, char** argv, const CLI::WindowProcess& window) {
    struct ucred peer {};
    socklen_t length = sizeof peer;
    struct stat status {};
    if (::fstat(window.ipcFD, &status) != 0 || !S_ISSOCK(status.st_mode) ||
        ::getsockopt(window.ipcFD, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.pid != ::getppid()) {
        CLI::emit("--window-process is started by the dock application only.\n" + std::string(CLI::usageLine), true);
        std::exit(rawValue(ExitCode::usage));
    }
    ::fcntl(window.ipcFD, F_SETFD, FD_CLOEXEC);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The primary may have ended before the line above.
    if (::getppid() != peer.pid) std::exit(0);
    std::string error;
    startup::mark("window process started");
    auto run = reinterpret_cast<UiModule::RunWindowFunction>(UiModule::symbol(UiModule::runWindowEntryPoint, &error));
    if (!run) cannotLoad(error);
    startup::mark("window module loaded");
    std::exit(run(argc, argv, window.ipcFD));
}

void runToastApplication(const NotifyOptions& options, Handshake handshake, const log::Logger& logger, int lockFD) {
    std::string error;
    auto run = reinterpret_cast<UiModule::RunToastFunction>(UiModule::symbol("torvane_ui_run_toast", &error));
    if (!run) {
        logger.error("cannot load the user interface: " + error);
        NotificationLock::release(lockFD);
        handshake.send(ExitCode::internalError, "Could not load the toast window.");
        return;
    }
    run(options.url.absoluteString().c_str(), handshake.fd(), lockFD);
}

}  // namespace

int main(int argc, char** argv) {
    startup::mark("program started");
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.push_back(repairedUTF8(argv[i]));

    auto route = CLI::route(arguments);
    if (auto* usage = std::get_if<CLI::Usage>(&route)) {
        CLI::emit(usage->message, usage->status != 0);
        return usage->status;
    }
    if (auto* notify = std::get_if<CLI::Notify>(&route)) {
        const NotifyOptions& options = notify->options;
        NotifyCommand::run(options, {[&options] { return ScreenLock::isLocked(options.logindSession.value_or("")); },
                                     runToastApplication});
    }
    if (auto* window = std::get_if<CLI::WindowProcess>(&route)) runWindowProcess(argc, argv, *window);
    runGUI(std::get<CLI::RunGUI>(route));
}
