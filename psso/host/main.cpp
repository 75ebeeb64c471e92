// torvane-psso: the command line of the sign-on daemon (torvane-pssod). It
// sends one request over the daemon's socket and prints the result as one
// word (success, failed, userInterfaceRequired), which is also the exit status
// (0, 1, 3); 2 is a bad command line. register-user shows the sign-in form on
// the caller's own display; the password goes to the daemon over the socket only.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/Log.h"
#include "platform/ProcessHardening.h"
#include "psso/client/DaemonClient.h"
#include "psso/host/SignInWindow.h"

namespace {

using namespace torvane::psso;
using ipc::Method;

constexpr const char* usage =
    "usage: torvane-psso [--socket PATH] register-device [--repair]\n"
    "       torvane-psso [--socket PATH] register-user [--user NAME] [--account ACCOUNT] [--no-interaction]\n"
    "       torvane-psso [--socket PATH] unregister-user [--account ACCOUNT]\n"
    "       torvane-psso [--socket PATH] status\n";

// Longer than the daemon's own bound on a request.
constexpr std::chrono::seconds exchangeBound{330};

struct Options {
    std::string socket = client::socketPathFromEnvironment();
    ipc::Request request;
    bool noInteraction = false;
};

// Flushed at once because the cancelled path leaves through _exit, which does not flush stdio
// buffers.
void line(FILE* stream, const std::string& text) {
    std::fputs((text + "\n").c_str(), stream);
    std::fflush(stream);
}

[[noreturn]] void badCommandLine(const std::string& message) {
    line(stderr, "torvane-psso: " + message);
    std::fputs(usage, stderr);
    std::exit(2);
}

// Reads options, then the command, then the command's own arguments. --socket counts before the
// command only: after register-user it is an unexpected argument. Bad input ends the program with
// status 2, so a returned Options is complete.
Options parse(int argc, char** argv) {
    Options options;
    std::vector<std::string> args(argv + 1, argv + argc);
    std::size_t i = 0;
    // Takes the argument after the current one and leaves i on it, so the loop's own ++i then
    // steps past it. For "--user alice" it returns "alice"; a missing or empty value ends the
    // program.
    auto value = [&](const std::string& name) {
        if (i + 1 >= args.size() || args[i + 1].empty()) badCommandLine(name + " needs a value");
        return args[++i];
    };
    for (; i < args.size() && args[i].starts_with("--"); ++i) {
        if (args[i] == "--socket") {
            options.socket = value("--socket");
        } else if (args[i] == "--state-dir" || args[i] == "--profile") {
            badCommandLine(args[i] + " is an option of torvane-pssod, which owns the state");
        } else if (args[i] == "--help") {
            std::fputs(usage, stdout);
            std::exit(0);
        } else {
            badCommandLine("unknown option " + args[i]);
        }
    }
    if (i >= args.size()) badCommandLine("no command given");
    std::string command = args[i++];
    ipc::Request& request = options.request;
    if (command == "register-device") {
        request.method = Method::registerDevice;
    } else if (command == "register-user") {
        request.method = Method::registerUser;
    } else if (command == "unregister-user") {
        request.method = Method::unregisterUser;
    } else if (command == "status") {
        request.method = Method::status;
    } else {
        badCommandLine("unknown command " + command);
    }
    // Decides which arguments the second loop accepts: --user and --no-interaction belong to
    // register-user alone, --account also to unregister-user.
    bool user = request.method == Method::registerUser;
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (request.method == Method::registerDevice && arg == "--repair") {
            request.repair = true;
        } else if (user && arg == "--user") {
            request.userName = value("--user");
        } else if ((user || request.method == Method::unregisterUser) && arg == "--account") {
            request.account = value("--account");
            // The same test parseRequest applies, so an unusable name is reported here as a
            // command-line error and not as a failed exchange.
            if (!ipc::isAccountName(*request.account)) badCommandLine("not a usable account name: " + *request.account);
        } else if (user && arg == "--no-interaction") {
            options.noInteraction = true;
        } else {
            badCommandLine("unexpected argument " + arg + " for " + command);
        }
    }
    // Measured in bytes, as parseRequest does, so a name of accented letters reaches the limit
    // with fewer characters.
    if (request.userName && request.userName->size() > ipc::maxUserNameBytes) badCommandLine("--user is too long");
    request.interaction = !options.noInteraction;
    return options;
}

// Under sudo the account is the caller's, not root's.
std::optional<std::string> sudoCaller() {
    const char* uid = std::getenv("SUDO_UID");
    // SUDO_UID counts only when the real user is root; an ordinary user who sets it is ignored.
    if (::getuid() != 0 || !uid || !*uid) return std::nullopt;
    char* end = nullptr;
    unsigned long value = std::strtoul(uid, &end, 10);
    // The whole text must be a number: "1000" ends at the terminator, while "1000x" stops at the x
    // and gives nothing.
    if (*end != '\0') return std::nullopt;
    const passwd* entry = ::getpwuid(static_cast<uid_t>(value));
    if (!entry) return std::nullopt;
    // Copied out because getpwuid returns storage that a later lookup may overwrite.
    return std::string(entry->pw_name);
}

// Must stay in step with statusOf, since scripts may read either: userInterfaceRequired goes with
// 3, success with 0, and the rest print "failed" with 1.
const char* word(ipc::Result result) {
    switch (result) {
        case ipc::Result::success: return "success";
        case ipc::Result::userInterfaceRequired: return "userInterfaceRequired";
        default: return "failed";
    }
}

int statusOf(ipc::Result result) {
    switch (result) {
        case ipc::Result::success: return 0;
        case ipc::Result::userInterfaceRequired: return 3;
        default: return 1;
    }
}

// The explanation goes to stderr and the single word to stdout, so a caller capturing stdout gets
// just the result. An empty message prints no explanation.
int failed(const std::string& message) {
    if (!message.empty()) line(stderr, "torvane-psso: " + message);
    line(stdout, "failed");
    return 1;
}

// Failed and refused replies may carry an explanation and go through failed; refused is thus
// printed as "failed" with status 1.
int finish(const ipc::Reply& reply) {
    if (reply.result == ipc::Result::failed || reply.result == ipc::Result::refused) return failed(reply.message);
    line(stdout, word(reply.result));
    return statusOf(reply.result);
}

}  // namespace

int main(int argc, char** argv) {
    torvane::keepSecretsOutOfDumps();
    torvane::log::setProgramIdentifier("torvane-psso");
    Options options = parse(argc, argv);
    ipc::Request& request = options.request;
    if (request.method == Method::registerUser || request.method == Method::unregisterUser) {
        // An explicit --account wins. Without one and outside sudo the account stays unset, and
        // encodeRequest then leaves the key out.
        if (!request.account) request.account = sudoCaller();
    }

    auto answer = client::exchange(options.socket, request, exchangeBound);
    if (auto* error = std::get_if<client::ClientError>(&answer)) {
        // Status prints JSON on stdout or nothing there, so its errors skip the word "failed" that
        // the other commands print.
        if (request.method == Method::status) {
            line(stderr, "torvane-psso: " + error->description);
            return 1;
        }
        return failed(error->description);
    }
    const ipc::Reply& reply = std::get<ipc::Reply>(answer);

    if (request.method == Method::status) {
        if (reply.result != ipc::Result::success) {
            line(stderr, "torvane-psso: " + reply.message);
            return 1;
        }
        line(stdout, reply.status.dump(2));
        return 0;
    }
    // Any result but form is final. A form reply starts the second stage, where each submission
    // becomes a verify-user request.
    if (reply.result != ipc::Result::form) return finish(reply);

    // The daemon needs the identity provider's user name and password.
    ipc::Request verify;
    verify.method = Method::verifyUser;
    verify.account = request.account;
    // Runs on the window's worker thread, once per submission. It refers to options and verify,
    // which live in main until the window has returned.
    auto result = host::runSignInWindow([&](const std::string& userName, const ipc::Secret& password) {
        ipc::Request attempt;
        attempt.method = Method::verifyUser;
        attempt.account = verify.account;
        attempt.userName = userName;
        // Reserving first gives the password one buffer for good; growing later could leave a copy
        // behind that wipe cannot reach.
        attempt.password.mutableBytes().reserve(ipc::maxSecretBytes);
        attempt.password.mutableBytes().assign(password.bytes());
        auto checked = client::exchange(options.socket, attempt, exchangeBound);
        if (auto* error = std::get_if<client::ClientError>(&checked)) {
            line(stderr, "torvane-psso: " + error->description);
            // The reason is already on stderr, so the window gets no reply, ends as failed with an
            // empty message, and failed then adds just the word.
            return std::optional<ipc::Reply>();
        }
        return std::optional<ipc::Reply>(std::get<ipc::Reply>(checked));
    });
    // An empty result means the display could not be opened; a window that was shown yields an
    // outcome.
    if (!result) return failed("cannot present the sign-in window: no display");
    switch (result->outcome) {
        case host::SignInOutcome::success: line(stdout, "success"); return 0;
        case host::SignInOutcome::failed: return failed(result->message);
        case host::SignInOutcome::cancelled:
            // A check may still be running on its worker: end here, which closes
            // its connection and makes the daemon abandon it.
            line(stderr, "cancelled");
            ::_exit(1);
    }
    return 1;
}
