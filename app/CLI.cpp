/*
 * Turns the command line into one Route value and starts nothing itself: the caller acts on the
 * variant it gets back. The first argument picks the parser, and the parsers share no state. The
 * notify and window-process parsers are strict and answer bad input with a Usage that carries an
 * error status, while the dock application's parser skips what it does not know and so has no
 * error result.
 */
#include "app/CLI.h"

#include "notify/ExitCode.h"
#include "platform/GraphicalSession.h"
#include "platform/Text.h"

namespace torvane::CLI {
namespace {

Usage usageError(std::string text) {
    return Usage{std::move(text) + "\n" + std::string(usageLine), rawValue(ExitCode::usage)};
}

// Options may come in any order, and a repeated one overwrites the earlier value. The rules that
// tie options together are therefore checked after the loop, once everything has been read.
Route parseNotify(const std::vector<std::string>& args) {
    std::optional<Url> url;
    bool isDetachedChild = false;
    std::optional<std::int32_t> handshakeFD;
    std::optional<std::string> userName;
    std::optional<std::string> logindSession;

    size_t i = 0;
    while (i < args.size()) {
        const std::string& arg = args[i];
        if (arg == "--url" || arg == "--handshake-fd" || arg == "--user" || arg == "--session") {
            if (i + 1 >= args.size()) return usageError(arg + " requires a value.");
            const std::string& value = args[i + 1];
            if (arg == "--url") {
                auto parsed = Url::parse(value);
                if (!parsed || parsed->schemeLower() != "https" || !parsed->host() || parsed->host()->empty()) {
                    return usageError("--url must be an https URL with a host.");
                }
                // The web engine loads the host as it writes it ("127.1" becomes
                // "127.0.0.1"); the toast's origin must be that host too.
                auto canonical = parsed->withCanonicalHost();
                if (!canonical) {
                    return usageError("--url has a host the web engine cannot load.");
                }
                url = std::move(canonical);
            } else if (arg == "--user") {
                // Refusing a leading dash catches a forgotten value: in "--user --session X" the
                // value read for --user is "--session".
                if (value.empty() || value.front() == '-' || value.find('/') != std::string::npos) {
                    return usageError("--user must name a user account.");
                }
                userName = value;
            } else if (arg == "--session") {
                if (!GraphicalSession::isSessionObjectPath(value)) {
                    return usageError("--session must name a logind session.");
                }
                logindSession = value;
            } else {
                auto fd = parseInt32(value);
                if (!fd || *fd < 0) return usageError("--handshake-fd must be a non-negative integer.");
                handshakeFD = fd;
            }
            i += 2;
        } else if (arg == "--detached-child") {
            isDetachedChild = true;
            i += 1;
        } else {
            return usageError("Unknown option '" + arg + "' for notify.");
        }
    }
    if (!url) return usageError("notify requires --url.");
    if (isDetachedChild && !handshakeFD) return usageError("--detached-child requires --handshake-fd.");
    if (logindSession && !isDetachedChild) return usageError("--session requires --detached-child.");
    return Notify{
        NotifyOptions{std::move(*url), isDetachedChild, handshakeFD, std::move(userName), std::move(logindSession)}};
}

RunGUI parseGUI(const std::vector<std::string>& args) {
    RunGUI gui;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--open") {
            // A launcher with no URL to pass leaves the option last.
            if (i + 1 < args.size()) gui.openURL = args[++i];
        } else if (arg.starts_with("--open=")) {
            gui.openURL = arg.substr(7);
        } else if (arg == "--background") {
            gui.background = true;
        } else if (arg == "--gapplication-service") {
            gui.busService = true;
        }
    }
    // "--open=" and an empty value after --open both count as no URL, so callers need only test
    // whether openURL is set.
    if (gui.openURL && gui.openURL->empty()) gui.openURL.reset();
    return gui;
}

Route parseWindowProcess(const std::vector<std::string>& args) {
    // route passes the whole list here, unlike for notify, so args[0] is "--window-process" itself
    // and the count of three leaves no room for further options.
    if (args.size() != 3 || args[1] != "--ipc-fd") return usageError("--window-process requires --ipc-fd alone.");
    auto fd = parseInt32(args[2]);
    // Descriptors 0 to 2 are the standard streams, so 3 is the lowest number accepted.
    if (!fd || *fd <= 2) return usageError("--ipc-fd must name an inherited socket.");
    return WindowProcess{*fd};
}

}  // namespace

Route route(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return RunGUI{};
    const std::string& first = arguments.front();
    if (first == "notify") return parseNotify({arguments.begin() + 1, arguments.end()});
    if (first == "help" || first == "--help" || first == "-h") {
        return Usage{std::string(usageLine), 0};
    }
    // Has to come before the dash test below, which would hand this option to parseGUI; there it
    // would be ignored and the dock application would be chosen instead.
    if (first == "--window-process") return parseWindowProcess(arguments);
    // The empty check guards front(); an empty first argument ends up as an unknown subcommand.
    if (!first.empty() && first.front() == '-') return parseGUI(arguments);
    return usageError("Unknown subcommand '" + first + "'.");
}

bool emit(std::string_view message, bool toStderr) { return emitLine(message, toStderr); }

}  // namespace torvane::CLI
