#pragma once
// The toolkit half of the program (GTK, WebKit) lives in a module that is loaded
// only when a window is needed, so that the command line and the notify parent
// start without it.
#include <string>

namespace torvane::UiModule {

// Entry points the module exports (C linkage, see app/gtk/UiEntry.cpp).
// frontDoor: the GApplication that owns the application's name (app/gio/FrontDoor.h);
// openURL: a deep link to handle at launch, or null.
using RunGuiFunction = int (*)(int argc, char** argv, void* frontDoor, const char* openURL, int launchedInBackground);
// lockFD holds the notification lock, given up before a failure is reported.
using RunToastFunction = void (*)(const char* url, int handshakeFD, int lockFD);

// A module's path: beside the executable, or in ../lib/torvane/ when installed.
std::string path(const char* module = "torvane-ui.so");

// Looks up an entry point, loading the module on first use. Null with a reason
// in *error when the module or the symbol is missing.
void* symbol(const char* name, std::string* error);
void* symbol(const char* module, const char* name, std::string* error);

}  // namespace torvane::UiModule
