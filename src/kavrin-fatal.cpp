/*
 * Formats an error message, hands it to the optional cleanup, then to the current handler, which
 * by default prints it and exits. The hooks are process-wide atomics.
 */
#include "kavrin-fatal.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<FatalCleanup> cleanup{nullptr};
std::atomic<FatalExit> exit_hook{nullptr};

[[noreturn]] void exit_on_fatal(const char* message) {
    fputs(message, stderr);
    fflush(stderr);
    // Reached only through the default handler; one that throws bypasses this hook.
    if (const FatalExit hook = exit_hook.load()) hook();
    exit(1);
}

std::atomic<FatalHandler> fatal_handler{exit_on_fatal};

}  // namespace

void Fatal(const char* format, ...) {
    char message[8192];
    va_list args;
    va_start(args, format);
    // Longer text is cut to 8191 characters plus the terminator.
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    if (const FatalCleanup clean = cleanup.load()) clean(message, sizeof message);
    fatal_handler.load()(message);
    exit(1);  // a handler that returned
}

void FatalCannotOpen(const char* message, const char* key, const char* path) {
    if (!path) Fatal("%s (%s is not set)\n", message, key);
    // Reads errno, so call this straight after the failed open.
    Fatal("%s (%s %s: %s)\n", message, key, path, strerror(errno));
}

FatalHandler SetFatalHandler(FatalHandler handler) {
    // Null restores the default; the previous handler is returned for reinstating later.
    return fatal_handler.exchange(handler ? handler : exit_on_fatal);
}

void ThrowFatalError(const char* message) { throw FatalError{message}; }

void SetFatalCleanup(FatalCleanup clean) { cleanup = clean; }

void SetFatalExit(FatalExit on_exit) { exit_hook = on_exit; }
