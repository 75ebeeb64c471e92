// Program entry: route the command line to the dock application, the notify
// command or a usage message.
#include <cstdlib>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "app/CLI.h"
#include "notify/NotifyCommand.h"
#include "platform/Log.h"
#include "platform/ScreenLock.h"
#include "platform/UiModule.h"
#include "platform/Utf8.h"

using namespace torvane;

namespace {

[[noreturn]] void runGUI(int argc, char** argv) {
    std::string error;
    auto run = reinterpret_cast<UiModule::RunGuiFunction>(UiModule::symbol("torvane_ui_run_gui", &error));
    if (!run) {
        log::programLine("Torvane Desktop: Cannot load the user interface: " + error);
        CLI::emit("Torvane Desktop: Cannot load the user interface: " + error, true);
        std::exit(1);
    }
    std::exit(run(argc, argv));
}

void runToastApplication(const NotifyOptions& options, Handshake handshake, const log::Logger& logger) {
    std::string error;
    auto run = reinterpret_cast<UiModule::RunToastFunction>(UiModule::symbol("torvane_ui_run_toast", &error));
    if (!run) {
        logger.error("cannot load the user interface: " + error);
        handshake.send(ExitCode::internalError, "Could not load the toast window.");
        return;
    }
    run(options.url.absoluteString().c_str(), handshake.fd());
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
        NotifyCommand::run(notify->options, {ScreenLock::isLocked, runToastApplication});
    }
    runGUI(argc, argv);
}
