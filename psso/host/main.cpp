// torvane-psso: the program that hosts the sign-on plug-in, as the system's
// login manager would. It loads TorvanePSSOExtension, runs one registration and
// prints the result as one word (success, failed, userInterfaceRequired), which
// is also the exit status (0, 1, 3); 2 is a bad command line.
#include <dlfcn.h>
#include <glib.h>
#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Log.h"
#include "platform/ProcessHardening.h"
#include "psso/ExtensionInterface.h"
#include "psso/host/HostLoginManager.h"

namespace {

using namespace torvane::psso;
using torvane::psso::host::HostLoginManager;
using torvane::psso::host::Profile;
using torvane::psso::host::StateDirectory;
using torvane::psso::host::StateError;

constexpr const char* usage =
    "usage: torvane-psso [--state-dir DIR] [--profile FILE] register-device [--repair]\n"
    "       torvane-psso [--state-dir DIR] [--profile FILE] register-user [--user NAME] [--account ACCOUNT] "
    "[--no-interaction]\n"
    "       torvane-psso [--state-dir DIR] [--profile FILE] status\n";

enum class Command { registerDevice, registerUser, status };

struct Options {
    std::string stateDir = "/var/lib/torvane-psso";
    std::string profile = "/etc/torvane/psso-profile.plist";
    Command command = Command::status;
    bool repair = false;
    std::optional<std::string> user;
    std::optional<std::string> account;
    bool noInteraction = false;
};

void line(FILE* stream, const std::string& text) {
    std::fputs((text + "\n").c_str(), stream);
    std::fflush(stream);
}

[[noreturn]] void badCommandLine(const std::string& message) {
    line(stderr, "torvane-psso: " + message);
    std::fputs(usage, stderr);
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options options;
    std::vector<std::string> args(argv + 1, argv + argc);
    std::size_t i = 0;
    auto value = [&](const std::string& name) {
        if (i + 1 >= args.size() || args[i + 1].empty()) badCommandLine(name + " needs a value");
        return args[++i];
    };
    for (; i < args.size() && args[i].starts_with("--"); ++i) {
        if (args[i] == "--state-dir") {
            options.stateDir = value("--state-dir");
        } else if (args[i] == "--profile") {
            options.profile = value("--profile");
        } else if (args[i] == "--help") {
            std::fputs(usage, stdout);
            std::exit(0);
        } else {
            badCommandLine("unknown option " + args[i]);
        }
    }
    if (i >= args.size()) badCommandLine("no command given");
    std::string command = args[i++];
    if (command == "register-device") {
        options.command = Command::registerDevice;
    } else if (command == "register-user") {
        options.command = Command::registerUser;
    } else if (command == "status") {
        options.command = Command::status;
    } else {
        badCommandLine("unknown command " + command);
    }
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (options.command == Command::registerDevice && arg == "--repair") {
            options.repair = true;
        } else if (options.command == Command::registerUser && arg == "--user") {
            options.user = value("--user");
        } else if (options.command == Command::registerUser && arg == "--account") {
            options.account = value("--account");
        } else if (options.command == Command::registerUser && arg == "--no-interaction") {
            options.noInteraction = true;
        } else {
            badCommandLine("unexpected argument " + arg + " for " + command);
        }
    }
    return options;
}

std::string invokingAccount() {
    if (const passwd* entry = ::getpwuid(::getuid())) return entry->pw_name;
    return {};
}

const char* word(RegistrationResult result) {
    switch (result) {
        case RegistrationResult::success: return "success";
        case RegistrationResult::userInterfaceRequired: return "userInterfaceRequired";
        default: return "failed";
    }
}

int statusOf(RegistrationResult result) {
    switch (result) {
        case RegistrationResult::success: return 0;
        case RegistrationResult::userInterfaceRequired: return 3;
        default: return 1;
    }
}

// Failures of the host itself, before or around the plug-in: one line, and the
// result word so that callers reading standard output see an answer too.
int hostFailure(const std::string& message) {
    line(stderr, "torvane-psso: " + message);
    line(stdout, "failed");
    return 1;
}

std::string pluginPath() {
    char self[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "TorvanePSSOExtension.so";
    self[n] = '\0';
    std::string dir(self);
    dir.resize(dir.rfind('/'));
    std::string beside = dir + "/TorvanePSSOExtension.so";
    if (::access(beside.c_str(), R_OK) == 0) return beside;
    return dir + "/../lib/torvane/TorvanePSSOExtension.so";
}

}  // namespace

int main(int argc, char** argv) {
    torvane::keepSecretsOutOfDumps();
    torvane::log::setProgramIdentifier("torvane-psso");
    Options options = parse(argc, argv);
    std::unique_ptr<StateDirectory> state;
    try {
        state = std::make_unique<StateDirectory>(options.stateDir);
        for (const char* key : {host::signingKeyFile, host::encryptionKeyFile}) state->read(key);
    } catch (const StateError& e) {
        return options.command == Command::status ? (line(stderr, std::string("torvane-psso: ") + e.what()), 1)
                                                  : hostFailure(e.what());
    }

    if (options.command == Command::status) {
        try {
            line(stdout, HostLoginManager::statusJSON(*state));
            return 0;
        } catch (const StateError& e) {
            line(stderr, std::string("torvane-psso: ") + e.what());
            return 1;
        }
    }

    std::string account = options.account.value_or(invokingAccount());
    if (options.command == Command::registerUser && !host::isAccountName(account)) {
        badCommandLine("not a usable account name: " + account);
    }
    Profile profile;
    try {
        profile = Profile::load(options.profile);
        if (options.command == Command::registerUser) {
            state->read(std::string(host::usersDirectory) + "/" + account + ".json");
        }
    } catch (const StateError& e) {
        return hostFailure(e.what());
    }

    void* module = ::dlopen(pluginPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) return hostFailure(std::string("cannot load the sign-on plug-in: ") + ::dlerror());
    auto create =
        reinterpret_cast<TorvanePSSOExtensionCreateFunction>(::dlsym(module, TorvanePSSOExtensionCreateSymbol));
    std::unique_ptr<AuthenticationExtension> extension(create ? create(TorvanePSSOExtensionInterfaceVersion) : nullptr);
    if (!extension) return hostFailure("the sign-on plug-in does not speak this host's interface");

    auto loginManager = std::make_shared<HostLoginManager>(std::move(*state), std::move(profile), account);
    loginManager->extension = extension.get();

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::optional<RegistrationResult> result;
    bool cancelled = false;
    // Let the plug-in's posted work (removing the form) run before the loop ends.
    auto quitSoon = [loop] {
        g_idle_add_full(
            G_PRIORITY_LOW,
            [](gpointer data) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(data));
                return G_SOURCE_REMOVE;
            },
            loop, nullptr);
    };
    auto completion = [&](RegistrationResult value) {
        if (result || cancelled) return;
        result = value;
        if (value == RegistrationResult::success) extension->registrationDidComplete();
        quitSoon();
    };
    loginManager->onWindowClosed = [&] {
        if (result || cancelled) return;
        cancelled = true;
        extension->registrationDidCancel();
        quitSoon();
    };

    if (options.command == Command::registerDevice) {
        unsigned long bits = options.repair ? RequestOptions::registrationRepair : 0;
        extension->beginDeviceRegistration(loginManager, bits, completion);
    } else {
        unsigned long bits = options.noInteraction ? 0 : RequestOptions::userInteractionEnabled;
        // The method is only logged; 1 is the password method.
        extension->beginUserRegistration(loginManager, options.user, 1, bits, completion);
    }
    g_main_loop_run(loop);  // also when the result came at once: quitSoon is queued
    g_main_loop_unref(loop);
    loginManager->closeWindow();

    if (cancelled) {
        line(stderr, "cancelled");
        return 1;
    }
    line(stdout, word(*result));
    return statusOf(*result);
}
