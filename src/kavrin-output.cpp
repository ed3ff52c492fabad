#include "kavrin-output.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "kavrin-config.h"
#include "kavrin-fatal.h"

namespace {

// What the signal handler needs of one open temporary file, in fixed
// buffers: it may read nothing that allocates or locks. `armed` publishes
// the entry (1) once its texts are written, and whoever first swaps it back
// to 0 removes the file.
struct TempSlot {
    std::atomic<int> armed{0};
    char temp[PATH_MAX];
    char writing[PATH_MAX + 128];  // " while writing WHAT PATH"
    char kept[PATH_MAX + 64];      // "; the previous PATH was kept" or "; no PATH was written"
    bool previous;                 // the target existed: a fatal error says it was kept
};
constexpr int SLOTS = 8;
TempSlot temp_slots[SLOTS];
bool slot_taken[SLOTS];  // claimed by an OutputFile; changed by the main thread only

// Every signal a handler can catch whose default action ends the process.
// The faults (SIGSEGV ...) are taken only from their default action: a
// sanitizer's handler reports them better.
const struct {
    int sig;
    const char* name;
    bool fault;
} handled_signals[] = {
    {SIGINT, "SIGINT", false},       {SIGTERM, "SIGTERM", false}, {SIGHUP, "SIGHUP", false},
    {SIGXFSZ, "SIGXFSZ", false},     {SIGPIPE, "SIGPIPE", false}, {SIGQUIT, "SIGQUIT", false},
    {SIGUSR1, "SIGUSR1", false},     {SIGUSR2, "SIGUSR2", false}, {SIGALRM, "SIGALRM", false},
    {SIGVTALRM, "SIGVTALRM", false}, {SIGPROF, "SIGPROF", false}, {SIGXCPU, "SIGXCPU", false},
    {SIGIO, "SIGIO", false},         {SIGPWR, "SIGPWR", false},   {SIGSTKFLT, "SIGSTKFLT", false},
    {SIGABRT, "SIGABRT", true},      {SIGSEGV, "SIGSEGV", true},  {SIGBUS, "SIGBUS", true},
    {SIGFPE, "SIGFPE", true},        {SIGILL, "SIGILL", true},    {SIGSYS, "SIGSYS", true},
    {SIGTRAP, "SIGTRAP", true},
};

void write_text(const char* text) {
    size_t left = strlen(text);
    while (left > 0) {
        const ssize_t n = write(STDERR_FILENO, text, left);
        if (n <= 0) return;
        text += n;
        left -= size_t(n);
    }
}

const char* signal_name(int sig) {
    for (const auto& h : handled_signals)
        if (h.sig == sig) return h.name;
    return "a signal";
}

// Async-signal-safe: unlink, write and raise only. The handler was reset to
// the default action on entry (SA_RESETHAND) and the signal is not blocked
// (SA_NODEFER), so raising it again ends the process with its status. One
// line names the first output removed and says what was kept of each.
void on_signal(int sig) {
    const int saved = errno;
    bool first = true;
    for (TempSlot& slot : temp_slots) {
        if (slot.armed.exchange(0) != 1) continue;
        if (slot.temp[0]) unlink(slot.temp);
        if (first) {
            write_text("Error: stopped by ");
            write_text(signal_name(sig));
            write_text(slot.writing);
            first = false;
        }
        write_text(slot.kept);
    }
    if (!first) write_text("\n");
    errno = saved;
    raise(sig);
}

void install_signal_handlers() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (const auto& h : handled_signals) {
        const int sig = h.sig;
        struct sigaction old = {};
        // A signal the caller chose to ignore (nohup, a shell's background
        // job) stays ignored: for SIGXFSZ a write then fails with EFBIG and
        // for SIGPIPE with EPIPE, reported like any write error.
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        if (h.fault && ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL)) continue;
        struct sigaction action = {};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND | SA_NODEFER;
        sigaction(sig, &action, nullptr);
    }
}

// Blocks the handled signals while a temporary file is created and its slot
// armed, so that no signal can come between the two and leave it behind.
struct SignalsBlocked {
    sigset_t saved;
    SignalsBlocked() {
        sigset_t set;
        sigemptyset(&set);
        for (const auto& h : handled_signals) sigaddset(&set, h.sig);
        pthread_sigmask(SIG_BLOCK, &set, &saved);
    }
    ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved, nullptr); }
};

mode_t creation_mode() {
    static const mode_t mode = [] {
        const mode_t mask = umask(0);
        umask(mask);
        return mode_t(0666 & ~mask);
    }();
    return mode;
}

// A file by device and inode when it exists, else by its resolved path.
struct FileId {
    bool exists = false;
    bool directory = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string resolved;
};

FileId identify(const char* path) {
    FileId id;
    struct stat st;
    if (stat(path, &st) == 0) {
        id.exists = true;
        id.directory = S_ISDIR(st.st_mode);
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        return id;
    }
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, ec);
    id.resolved = (ec ? absolute.lexically_normal() : resolved).string();
    return id;
}

bool same_file(const FileId& a, const FileId& b) {
    if (a.exists != b.exists) return false;
    return a.exists ? a.dev == b.dev && a.ino == b.ino : a.resolved == b.resolved;
}

struct Input {
    std::string key, path;
    FileId id;
};
std::vector<Input> inputs;

struct OpenOutput {
    OutputFile* out;
    FileId target;  // the file it replaces
};
// Never destroyed: a fatal error in one thread calls exit() while others may
// still open or commit outputs, and outputs open at exit stay reachable.
std::vector<OpenOutput>& open_outputs = *new std::vector<OpenOutput>;

[[noreturn]] void clash(const std::string& out_key, const std::string& out_path,
                        const std::string& in_key, const std::string& in_path) {
    Fatal(
        "Error: %s %s and %s %s are the same file: the run would overwrite its own input; give "
        "%s another path\n",
        out_key.c_str(), out_path.c_str(), in_key.c_str(), in_path.c_str(), out_key.c_str());
}

void check_input(const Input& in) {
    for (const OpenOutput& o : open_outputs) {
        FileId temp;
        temp.exists = !o.out->temp.empty();
        temp.dev = o.out->dev;
        temp.ino = o.out->ino;
        if (same_file(in.id, o.target) || (temp.exists && same_file(in.id, temp)))
            clash(o.out->key, o.out->path, in.key, in.path);
    }
}

std::string parent_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// ".NAME.tmp." beside `target`, the start of every temporary name of it; a
// long name is shortened so that the temporary name still fits a directory
// entry.
std::string temp_prefix(const std::string& target) {
    const size_t slash = target.rfind('/');
    const std::string name = target.substr(slash == std::string::npos ? 0 : slash + 1);
    std::string prefix(1, '.');
    prefix.append(name, 0, 200);
    return prefix.append(".tmp.");
}

std::string dir_of(const std::string& target) {
    const size_t slash = target.rfind('/');
    return slash == std::string::npos ? "" : target.substr(0, slash + 1);
}

// This host, in the temporary names: a process id means nothing on another
// host sharing the directory.
const std::string& host_tag() {
    static const std::string tag = [] {
        char host[256] = {0};
        gethostname(host, sizeof host - 1);
        uint32_t h = 2166136261u;
        for (const char* c = host; *c; ++c) h = (h ^ (unsigned char)*c) * 16777619u;
        char text[16];
        snprintf(text, sizeof text, "%08x", h);
        return std::string(text);
    }();
    return tag;
}

// "PID-HOST." after the prefix: whose the temporary file is.
std::string owner_tag() { return std::to_string(getpid()) + "-" + host_tag() + "."; }

// Removes the temporary files of `target` that a process of this host left
// when it was killed before it could remove them, saying so; one whose
// name carries no process (written by an older version) is only named.
void remove_leftovers(const std::string& target) {
    const std::string dir = dir_of(target), prefix = temp_prefix(target);
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return;
    while (dirent* entry = readdir(d)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string rest = name.substr(prefix.size());
        const size_t dash = rest.find('-'), dot = rest.find('.');
        if (dash == std::string::npos || dot == std::string::npos || dash > dot) {
            if (rest.size() == 6 && dash == std::string::npos && dot == std::string::npos)
                fprintf(stderr,
                        "Warning: %s%s looks like an unfinished %s left by an earlier run; remove "
                        "it unless a run is writing %s now\n",
                        dir.c_str(), name.c_str(), target.c_str(), target.c_str());
            continue;
        }
        const std::string pid_text = rest.substr(0, dash);
        if (pid_text.empty() || pid_text.find_first_not_of("0123456789") != std::string::npos ||
            pid_text.size() > 9 || rest.substr(dash + 1, dot - dash - 1) != host_tag())
            continue;
        const pid_t pid = pid_t(atol(pid_text.c_str()));
        if (pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH) continue;
        const std::string path = dir + name;
        if (unlink(path.c_str()) == 0)
            fprintf(stderr,
                    "Warning: removed %s, an unfinished %s left by process %s, which ended before "
                    "it could remove it\n",
                    path.c_str(), target.c_str(), pid_text.c_str());
    }
    closedir(d);
}

// An unused name for the temporary file of `target`.
std::string unique_temp_name(const std::string& target) {
    static std::atomic<uint64_t> counter{0};
    const uint64_t n = counter.fetch_add(1) + uint64_t(getpid()) * 2654435761u;
    char suffix[16];
    snprintf(suffix, sizeof suffix, "%06llx", (unsigned long long)(n & 0xffffff));
    return dir_of(target) + temp_prefix(target) + owner_tag() + suffix;
}

// fsync, where the file system supports it at all.
bool synced(int fd) { return fsync(fd) == 0 || errno == EINVAL || errno == ENOTSUP; }

void sync_directory(const std::string& target) {
    const int fd = open(parent_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    const bool ok = synced(fd);
    const int err = errno;
    close(fd);
    if (!ok)
        Fatal("Error: %s is in place, but its directory could not be synced: %s\n", target.c_str(),
              strerror(err));
}

void release(OutputFile* out) {
    open_outputs.erase(std::remove_if(open_outputs.begin(), open_outputs.end(),
                                      [out](const OpenOutput& o) { return o.out == out; }),
                       open_outputs.end());
    if (out->slot >= 0) slot_taken[out->slot] = false;
    delete out;
}

// Disarms the slot of `out` and removes its temporary file unless a signal
// or fatal error did so first.
void remove_temp(const OutputFile* out) {
    if (out->slot >= 0 && temp_slots[out->slot].armed.exchange(0) == 1 && !out->unnamed)
        unlink(out->temp.c_str());
}

int claim_slot() {
    for (int i = 0; i < SLOTS; ++i) {
        if (!slot_taken[i]) {
            slot_taken[i] = true;
            return i;
        }
    }
    Fatal("Error: more than %d output files open at once\n", SLOTS);
}

std::string suffix(const OutputFile* out) { return out->kept.empty() ? "" : "; " + out->kept; }

// The message of a failure of `out` says what was kept of it: its slot is
// disarmed first, so that Fatal does not say it again.
[[noreturn]] void open_failed(const OutputFile* out, int err) {
    remove_temp(out);
    Fatal("Error: unable to create %s %s: %s%s\n", out->what.c_str(), out->path.c_str(),
          strerror(err), suffix(out).c_str());
}

// Every file of an input directory is read as input, so an output there
// (its temporary file, and the finished file on the next run) would be
// read as a document.
void refuse_input_directory(const OutputFile& out) {
    const FileId parent = identify(parent_of(out.target).c_str());
    for (const Input& in : inputs)
        if (in.id.directory && same_file(in.id, parent))
            Fatal(
                "Error: %s %s is inside %s %s, every file of which is read as input; give %s "
                "a path outside it\n",
                out.key.c_str(), out.path.c_str(), in.key.c_str(), in.path.c_str(),
                out.key.c_str());
}

// A file with no name in the directory of `target`, that disappears with
// the process whatever ends it; -1 where the file system cannot make one, or
// /proc, through which it is reopened and linked, is not there.
int open_unnamed(const std::string& target, mode_t mode, std::string* proc_path) {
#ifdef O_TMPFILE
    const std::string dir = dir_of(target);
    const int fd = open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    *proc_path = "/proc/self/fd/" + std::to_string(fd);
    if (access(proc_path->c_str(), F_OK) == 0) return fd;
    close(fd);
#else
    (void)target, (void)mode, (void)proc_path;
#endif
    return -1;
}

// Creates the temporary file of `out` with permissions `mode` and arms its
// slot, with the signal handlers in place before the file exists.
// `previous`: the target exists, and is what a failure keeps.
void create_temp(OutputFile* out, mode_t mode, bool previous) {
    std::string temp = dir_of(out->target) + temp_prefix(out->target) + owner_tag() + "XXXXXX";
    if (temp.size() >= PATH_MAX) open_failed(out, ENAMETOOLONG);
    const std::string writing = " while writing " + out->what + " " + out->path;
    out->slot = claim_slot();
    TempSlot& slot = temp_slots[out->slot];
    install_signal_handlers();
    int fd, err = 0;
    {
        SignalsBlocked blocked;
        std::string proc_path;
        fd = open_unnamed(out->target, mode, &proc_path);
        if (fd >= 0) {
            temp = proc_path;
            out->unnamed = true;
        } else {
            fd = mkostemp(temp.data(), O_CLOEXEC);
        }
        if (fd >= 0) {
            if (out->unnamed)
                slot.temp[0] = '\0';
            else
                memcpy(slot.temp, temp.c_str(), temp.size() + 1);
            snprintf(slot.writing, sizeof slot.writing, "%s", writing.c_str());
            snprintf(slot.kept, sizeof slot.kept, "%s", suffix(out).c_str());
            slot.previous = previous;
            slot.armed.store(1);
        } else {
            err = errno;
        }
    }
    if (fd < 0) open_failed(out, err);
    out->temp = temp;
    struct stat made;
    if (fchmod(fd, mode) != 0 || fstat(fd, &made) != 0) open_failed(out, errno);
    out->dev = made.st_dev;
    out->ino = made.st_ino;
    out->file = fdopen(fd, "wb");
    if (!out->file) open_failed(out, errno);
}

bool holding = false;
std::vector<OutputFile*> held;  // committed under OutputHoldCommits, in order

// Gives the unnamed temporary file of `out` a temporary name, the one the
// rename puts in place; returns 0 or the errno value of the failure.
int link_unnamed(OutputFile* out) {
    for (int attempt = 0;; ++attempt) {
        const std::string name = unique_temp_name(out->target);
        if (name.size() >= PATH_MAX) return ENAMETOOLONG;
        SignalsBlocked blocked;
        if (linkat(AT_FDCWD, out->temp.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            memcpy(temp_slots[out->slot].temp, name.c_str(), name.size() + 1);
            out->temp = name;
            out->unnamed = false;
            return 0;
        }
        if (errno != EEXIST || attempt == 100) return errno;
    }
}

}  // namespace

OutputFile* OutputOpen(const char* key, const char* path, const char* what) {
    // An empty value names no file: said as such rather than as a failed open.
    if (!*path) Fatal("Error: %s is empty; name the %s to write\n", key, what);
    // A fatal error from here on removes the unfinished files first.
    SetFatalCleanup(OutputAbortAll);
    OutputFile* out = new OutputFile;
    out->key = key;
    out->path = path;
    out->what = what;
    // A symbolic link stays a link: the file it names is replaced, or made
    // when there is none.
    out->target = OutputFinalPath(path);
    struct stat st;
    const bool exists = stat(out->target.c_str(), &st) == 0;
    const int stat_error = exists ? 0 : errno;
    const bool in_place = exists && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
    if (!in_place)
        out->kept =
            exists ? "the previous " + out->path + " was kept" : "no " + out->path + " was written";
    if (exists && S_ISDIR(st.st_mode)) open_failed(out, EISDIR);
    if (!exists && stat_error != ENOENT) open_failed(out, stat_error);
    // A file the user may not write stays as it is, as it did when outputs
    // were written in place.
    if (exists && S_ISREG(st.st_mode) && access(out->target.c_str(), W_OK) != 0 && errno == EACCES)
        open_failed(out, EACCES);

    const FileId target_id = identify(out->target.c_str());
    for (const Input& in : inputs)
        if (same_file(in.id, target_id)) clash(key, path, in.key, in.path);
    if (in_place) {
        out->file = fopen(path, "wb");
        if (!out->file) open_failed(out, errno);
        out->dev = st.st_dev;
        out->ino = st.st_ino;
    } else {
        refuse_input_directory(*out);
        remove_leftovers(out->target);
        // A replaced file keeps its permissions; a new one gets the usual ones.
        create_temp(out, exists ? st.st_mode & 07777 : creation_mode(), exists);
    }
    open_outputs.push_back({out, target_id});
    return out;
}

void OutputFailed(const OutputFile* out, int error) {
    remove_temp(out);
    Fatal("Error: unable to write %s %s: %s%s\n", out->what.c_str(), out->path.c_str(),
          strerror(error ? error : EIO), suffix(out).c_str());
}

void OutputCommit(OutputFile* out) {
    FILE* file = out->file;
    out->file = nullptr;
    errno = 0;
    int err = 0;
    if (fflush(file) != 0 || ferror(file)) err = errno ? errno : EIO;
    if (!err && !out->temp.empty() && !synced(fileno(file))) err = errno;
    if (!err && out->unnamed) err = link_unnamed(out);
    if (fclose(file) != 0 && !err) err = errno ? errno : EIO;
    if (err) OutputFailed(out, err);
    if (out->temp.empty()) {
        release(out);
        return;
    }
    if (holding) {
        held.push_back(out);
        return;
    }
    if (rename(out->temp.c_str(), out->target.c_str()) != 0) OutputFailed(out, errno);
    temp_slots[out->slot].armed.store(0);
    sync_directory(out->target);
    release(out);
}

void OutputHoldCommits() { holding = true; }

void OutputPlaceHeld() {
    holding = false;
    std::string replaced;
    for (size_t i = 0; i < held.size(); ++i) {
        OutputFile* out = held[i];
        if (rename(out->temp.c_str(), out->target.c_str()) != 0) {
            const int err = errno;
            if (replaced.empty()) OutputFailed(out, err);
            remove_temp(out);
            // The files placed before it no longer have it beside them.
            Fatal(
                "Error: unable to put %s %s in place: %s; %s was replaced without it, which "
                "later runs tell and skip or refuse%s\n",
                out->what.c_str(), out->path.c_str(), strerror(err), replaced.c_str(),
                suffix(out).c_str());
        }
        temp_slots[out->slot].armed.store(0);
        replaced += (replaced.empty() ? "" : " and ") + out->what + " " + out->path;
    }
    for (OutputFile* out : held) sync_directory(out->target);
    for (OutputFile* out : held) release(out);
    held.clear();
}

std::string OutputReadablePath(const char* path) {
    for (const OutputFile* out : held)
        if (out->path == path) return out->temp;
    return path;
}

std::string OutputFinalPath(const char* path) {
    std::string at = path;
    // As many links as the system follows in one path.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
        std::vector<char> link(PATH_MAX);
        const ssize_t n = readlink(at.c_str(), link.data(), link.size());
        if (n <= 0 || size_t(n) >= link.size()) return at;
        const std::string to(link.data(), size_t(n));
        at = to[0] == '/' ? to : dir_of(at) + to;
    }
    return at;
}

int OutputWrote(OutputFile* out, size_t bytes) {
    constexpr size_t WRITE_BEHIND_BYTES = size_t(8) << 20;
    out->unsynced += bytes;
    if (out->temp.empty() || out->unsynced < WRITE_BEHIND_BYTES) return 0;
    out->unsynced = 0;
    if (fflush(out->file) != 0) return errno ? errno : EIO;
#ifdef SYNC_FILE_RANGE_WRITE
    // Advice: where it is not supported, the final sync does it all.
    (void)sync_file_range(fileno(out->file), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    return 0;
}

FILE* OutputReadBack(OutputFile* out, off_t offset) {
    if (fflush(out->file) != 0) OutputFailed(out, errno);
    if (out->temp.empty())
        Fatal(
            "Error: %s %s is not a regular file; a run across MPI ranks joins the ranks' parts "
            "into a file: name one\n",
            out->key.c_str(), out->path.c_str());
    FILE* part = fopen(out->temp.c_str(), "rb");
    if (!part || fseeko(part, offset, SEEK_SET) != 0)
        Fatal("Error: cannot read back %s, this rank's part of %s %s: %s\n", out->temp.c_str(),
              out->what.c_str(), out->path.c_str(), strerror(errno));
    return part;
}

void OutputAbort(OutputFile* out) {
    if (out->file) fclose(out->file);
    remove_temp(out);
    release(out);
}

void Output_Reset() {
    holding = false;
    held.clear();
    while (!open_outputs.empty()) OutputAbort(open_outputs.back().out);
    inputs.clear();
}

void OutputAbortAll(char* message, size_t size) {
    size_t length = strnlen(message, size - 1);
    message[length] = '\0';
    const bool newline = length > 0 && message[length - 1] == '\n';
    if (newline) message[--length] = '\0';
    for (TempSlot& slot : temp_slots) {
        if (slot.armed.exchange(0) != 1) continue;
        if (slot.temp[0]) unlink(slot.temp);
        if (!slot.previous) continue;
        // One byte stays free for the newline.
        const int n = snprintf(message + length, size - 1 - length, "%s", slot.kept);
        length = std::min(size - 2, length + size_t(std::max(n, 0)));
    }
    if (newline) {
        message[length++] = '\n';
        message[length] = '\0';
    }
}

bool OutputOpenFor(const char* key) {
    for (const OpenOutput& o : open_outputs)
        if (o.out->key == key) return true;
    return false;
}

void OutputNoteInput(const char* key, const char* path) {
    if (!path || !*path) return;
    inputs.push_back({key, path, identify(path)});
    check_input(inputs.back());
}

namespace {

bool is_mode(const char* mode, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (strcmp(mode, name) == 0) return true;
    return false;
}

// `path` + `suffix` beside the file `path` names.
std::string beside(const char* path, const char* suffix) { return OutputFinalPath(path) + suffix; }

// The files written and read beside the run's inputs and outputs (the
// settings file and the term file of a signature file, the source file of
// an ISSL table, the document counts of the statistics) take part in the
// alias check like the files named by keys, and every file the mode writes
// is checked against the inputs and the other outputs before anything is
// written, so that no clash is found after a file was already replaced.
// The key a path comes from: "SIGNATURE-PATH" of "the settings file of
// SIGNATURE-PATH".
std::string key_of(const std::string& what) {
    const size_t of = what.rfind(" of ");
    return of == std::string::npos ? what : what.substr(of + 4);
}

void check_planned_outputs(const char* mode) {
    const char* signatures = Config("SIGNATURE-PATH");
    const bool tfidf = ConfigIs("SIGNATURE-WEIGHTING", "tfidf");
    const bool ranks = is_mode(mode, {"query", "topic", "experimental-rf"});
    if (signatures && !is_mode(mode, {"index", "termstats"})) {
        const std::string settings = beside(signatures, ".config");
        OutputNoteInput("the settings file of SIGNATURE-PATH", settings.c_str());
        OutputNoteInput("FORWARD-PATH", Config("FORWARD-PATH"));
    }
    const char* stats = Config("TERMSTATS-PATH");
    if (stats && tfidf && (ranks || is_mode(mode, {"index"})))
        OutputNoteInput("the document counts of TERMSTATS-PATH",
                        beside(stats, ".documents").c_str());
    const char* table = Config("ISL-PATH");
    if (table && is_mode(mode, {"docsim"}))
        OutputNoteInput("the source file of ISL-PATH", beside(table, ".source").c_str());

    std::vector<std::pair<std::string, std::string>> planned;  // key, path
    const auto plan = [&](const std::string& key, const char* path) {
        if (path && *path) planned.emplace_back(key, path);
    };
    if (is_mode(mode, {"index"}) && signatures) {
        plan("SIGNATURE-PATH", signatures);
        plan("SIGNATURE-PATH", beside(signatures, ".config").c_str());
        plan("FORWARD-PATH", Config("FORWARD-PATH"));
    } else if (is_mode(mode, {"termstats"})) {
        const char* out = Config("TERMSTATS-PATH-OUTPUT") ? Config("TERMSTATS-PATH-OUTPUT") : stats;
        const char* key =
            Config("TERMSTATS-PATH-OUTPUT") ? "TERMSTATS-PATH-OUTPUT" : "TERMSTATS-PATH";
        plan(key, out);
        if (out && tfidf) plan(key, beside(out, ".documents").c_str());
    } else if (is_mode(mode, {"topic"})) {
        plan("TOPIC-OUTPUT-PATH", Config("TOPIC-OUTPUT-PATH"));
    } else if (is_mode(mode, {"createisl"}) && table) {
        plan("ISL-PATH", table);
        plan("ISL-PATH", beside(table, ".source").c_str());
    }
    std::vector<FileId> ids;
    for (const auto& [key, path] : planned) {
        const FileId id = identify(path.c_str());
        for (const Input& in : inputs)
            if (same_file(in.id, id)) clash(key, path, in.key, in.path);
        if (id.directory)
            Fatal(
                "Error: %s %s is a directory, which no file replaces: remove it or give %s "
                "another path\n",
                key.c_str(), path.c_str(), key_of(key).c_str());
        // Devices such as /dev/null are written in place and may take two.
        struct stat st;
        const bool replaced = stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode);
        for (size_t i = 0; i < ids.size(); ++i)
            if (replaced && same_file(ids[i], id))
                Fatal(
                    "Error: %s %s and %s %s are the same file: the run would write both into "
                    "one; give %s another path\n",
                    planned[i].first.c_str(), planned[i].second.c_str(), key.c_str(), path.c_str(),
                    key.c_str());
        ids.push_back(id);
    }
}

}  // namespace

void OutputNoteRunInputs(const char* mode) {
    for (const std::string& path : ConfigFilesRead())
        OutputNoteInput("configuration file", path.c_str());
    static const struct {
        const char* mode;
        bool targets;  // reads the TARGET-PATH keys
        const char* keys[3];
    } table[] = {
        {"index", true, {"TERMSTATS-PATH"}},
        {"termstats", true, {}},
        {"query", false, {"SIGNATURE-PATH", "TERMSTATS-PATH"}},
        {"topic", false, {"SIGNATURE-PATH", "TERMSTATS-PATH", "TOPIC-PATH"}},
        {"experimental-rf", false, {"SIGNATURE-PATH", "TERMSTATS-PATH"}},
        {"createisl", false, {"SIGNATURE-PATH"}},
        {"docsim", false, {"SIGNATURE-PATH", "ISL-PATH"}},
        {"exhaustive-docsim", false, {"SIGNATURE-PATH"}},
    };
    for (const char* key : {"STOPLIST", "MEDTRACK-MAPPING-FILE"}) OutputNoteInput(key, Config(key));
    for (const auto& entry : table) {
        if (strcmp(entry.mode, mode) != 0) continue;
        for (const char* key : entry.keys)
            if (key) OutputNoteInput(key, Config(key));
        if (!entry.targets) continue;
        // The keys the input walk reads: TARGET-PATH, then TARGET-PATH-2 on
        // up to the first one missing.
        OutputNoteInput("TARGET-PATH", Config("TARGET-PATH"));
        for (int n = 2;; ++n) {
            const std::string key = "TARGET-PATH-" + std::to_string(n);
            const char* value = Config(key.c_str());
            if (!value) break;
            OutputNoteInput(key.c_str(), value);
        }
    }
    check_planned_outputs(mode);
}

void FlushStandardOutput() {
    if (fflush(stdout) != 0 || ferror(stdout)) Fatal("Error: unable to write standard output\n");
}
