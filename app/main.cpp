// Program entry: route the command line to the dock application, the notify
// command or a usage message.
#include <cstdlib>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "BuildConfig.h"
#include "app/CLI.h"
#include "app/gio/FrontDoor.h"
#include "notify/NotificationLock.h"
#include "notify/NotifyCommand.h"
#include "platform/Log.h"
#include "platform/ScreenLock.h"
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
[[noreturn]] void runGUI(int argc, char** argv, const CLI::RunGUI& launch) {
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

    auto run = reinterpret_cast<UiModule::RunGuiFunction>(UiModule::symbol("torvane_ui_run_gui", &error));
    if (!run) cannotLoad(error);
    std::exit(run(argc, argv, frontDoor, link ? link->c_str() : nullptr, launch.background));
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
    runGUI(argc, argv, std::get<CLI::RunGUI>(route));
}
