// A stand-in for the desktop's screen saver on a private session bus.
//   fake_screensaver true|false|hang|kill-caller
// Prints "READY" once it owns org.freedesktop.ScreenSaver, and "CALLER <pid>"
// for every GetActive call. "hang" never answers; "kill-caller" kills the caller.
//   fake_screensaver login1-locked|login1-unlocked
// Stands in for logind on the bus named by DBUS_SYSTEM_BUS_ADDRESS instead: the
// session object "auto" with its LockedHint property.
#include <signal.h>
#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string mode;

int getActive(sd_bus_message* message, void*, sd_bus_error*) {
    pid_t pid = 0;
    sd_bus_creds* creds = nullptr;
    if (sd_bus_query_sender_creds(message, SD_BUS_CREDS_PID, &creds) >= 0) {
        sd_bus_creds_get_pid(creds, &pid);
        sd_bus_creds_unref(creds);
    }
    std::printf("CALLER %d\n", static_cast<int>(pid));
    std::fflush(stdout);
    if (mode == "hang") {
        sd_bus_message_ref(message);  // keep the call open without answering
        return 1;
    }
    if (mode == "kill-caller") {
        if (pid > 0) ::kill(pid, SIGKILL);
        return 1;
    }
    return sd_bus_reply_method_return(message, "b", mode == "true" ? 1 : 0);
}

const sd_bus_vtable vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetActive", "", "b", getActive, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

int lockedHint(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "b", mode == "login1-locked" ? 1 : 0);
}

const sd_bus_vtable sessionVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("LockedHint", "b", lockedHint, 0, 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fake_screensaver true|false|hang|kill-caller\n");
        return 2;
    }
    mode = argv[1];
    sd_bus* bus = nullptr;
    if (mode.starts_with("login1-")) {
        if (sd_bus_open_system(&bus) < 0) return 1;
        if (sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1/session/auto",
                                     "org.freedesktop.login1.Session", sessionVtable, nullptr) < 0) {
            return 1;
        }
        if (sd_bus_request_name(bus, "org.freedesktop.login1", 0) < 0) return 1;
    } else {
        if (sd_bus_open_user(&bus) < 0) return 1;
        if (sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                                     vtable, nullptr) < 0) {
            return 1;
        }
        if (sd_bus_request_name(bus, "org.freedesktop.ScreenSaver", 0) < 0) return 1;
    }
    std::printf("READY\n");
    std::fflush(stdout);
    while (true) {
        int r = sd_bus_process(bus, nullptr);
        if (r < 0) return 1;
        if (r > 0) continue;
        if (sd_bus_wait(bus, UINT64_MAX) < 0) return 1;
    }
}
