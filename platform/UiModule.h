#pragma once
// The toolkit half of the program (GTK, WebKit) lives in a module that is loaded
// only when a window is needed, so that the command line and the notify parent
// start without it.
#include <string>

namespace torvane::UiModule {

// Entry points the module exports (C linkage, see app/gtk/UiEntry.cpp).
// The dock application's window process: runs the window for the primary at
// the other end of the socket ipcFD (app/gtk/WindowChild.h) until told to quit
// or the socket closes. Returns the exit status.
using RunWindowFunction = int (*)(int argc, char** argv, int ipcFD);
inline constexpr const char* runWindowEntryPoint = "torvane_ui_run_window";
// The program's one fatal alert (platform/FatalAlert.h), shown by the primary,
// which otherwise never loads the toolkit; englishMessage goes to the log when
// there is no display.
using ShowFatalAlertFunction = void (*)(const char* title, const char* message, const char* englishMessage);
inline constexpr const char* showFatalAlertEntryPoint = "torvane_ui_show_fatal_alert";
// lockFD holds the notification lock, given up before a failure is reported.
using RunToastFunction = void (*)(const char* url, int handshakeFD, int lockFD);

// A module's path: beside the executable, or in ../lib/torvane/ when installed.
std::string path(const char* module = "torvane-ui.so");

// Looks up an entry point, loading the module on first use. Null with a reason
// in *error when the module or the symbol is missing.
void* symbol(const char* name, std::string* error);
void* symbol(const char* module, const char* name, std::string* error);

}  // namespace torvane::UiModule
