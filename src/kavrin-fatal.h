// The one fatal path: every error that ends a run formats its message here,
// and the modules that hold something a dying run must undo (unfinished
// output files, the other MPI ranks) register it, so that this lowest floor
// calls nothing above it.
#pragma once

#include <cstddef>
#include <string>

// Formats the message, runs the clean-up a module registered (removing
// every unfinished output file) and hands the message to the fatal-error
// handler. Every fatal error of the program goes through here.
[[noreturn]] void Fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Fatal for an input that could not be opened: `message`, then the key, the
// path and the reason (errno of the failed open), or that the key is unset.
[[noreturn]] void FatalCannotOpen(const char* message, const char* key, const char* path);

// What Fatal does with its message. The default handler writes it to
// standard error and ends the process with exit status 1. Code that runs
// modes inside its own process (tests, fuzz targets) installs one that
// unwinds instead, such as ThrowFatalError, and then calls ResetModules
// (kavrin-modules.h) before the next run. A handler must not return. Only
// fatal errors of the calling thread can unwind: one that ends a worker
// thread's function ends the process.
using FatalHandler = void (*)(const char* message);
// Installs `handler` (nullptr: the default) and returns the one it replaces.
FatalHandler SetFatalHandler(FatalHandler handler);

// What ThrowFatalError throws: the message Fatal was given.
struct FatalError {
    std::string message;
};
// A FatalHandler that throws FatalError, so that a run inside the process
// unwinds to its caller.
[[noreturn]] void ThrowFatalError(const char* message);

// Run by Fatal before the handler: removes what the run leaves unfinished
// and may add to the end of `message` (a text of `size` bytes at most, its
// final newline kept last) what was kept. Safe from any thread.
using FatalCleanup = void (*)(char* message, size_t size);
void SetFatalCleanup(FatalCleanup cleanup);  // one clean-up; a later call replaces it
// Run by the default handler after the message is written, before the
// process exits: ends a run that other processes share.
using FatalExit = void (*)();
void SetFatalExit(FatalExit on_exit);  // one hook; a later call replaces it
