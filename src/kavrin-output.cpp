#include "kavrin-output.h"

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

const int handled_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ};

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
    switch (sig) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return "SIGXFSZ";
    }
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
        unlink(slot.temp);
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
    for (int sig : handled_signals) {
        struct sigaction old = {};
        // A signal the caller chose to ignore (nohup, a shell's background
        // job) stays ignored: for SIGXFSZ a write then fails with EFBIG and
        // is reported like any write error.
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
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
        for (int sig : handled_signals) sigaddset(&set, sig);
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

// ".NAME.tmp.XXXXXX" beside `target`; a long name is shortened so that the
// temporary name still fits a directory entry.
std::string temp_template(const std::string& target) {
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string name = target.substr(slash == std::string::npos ? 0 : slash + 1);
    return dir + "." + name.substr(0, 200) + ".tmp.XXXXXX";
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
    if (out->slot >= 0 && temp_slots[out->slot].armed.exchange(0) == 1) unlink(out->temp.c_str());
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

// Creates the temporary file of `out` with permissions `mode` and arms its
// slot, with the signal handlers in place before the file exists.
// `previous`: the target exists, and is what a failure keeps.
void create_temp(OutputFile* out, mode_t mode, bool previous) {
    std::string temp = temp_template(out->target);
    if (temp.size() >= PATH_MAX) open_failed(out, ENAMETOOLONG);
    const std::string writing = " while writing " + out->what + " " + out->path;
    out->slot = claim_slot();
    TempSlot& slot = temp_slots[out->slot];
    install_signal_handlers();
    int fd, err = 0;
    {
        SignalsBlocked blocked;
        fd = mkostemp(temp.data(), O_CLOEXEC);
        if (fd >= 0) {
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

}  // namespace

OutputFile* OutputOpen(const char* key, const char* path, const char* what) {
    OutputFile* out = new OutputFile;
    out->key = key;
    out->path = path;
    out->what = what;
    out->target = path;
    struct stat st;
    const bool exists = stat(path, &st) == 0;
    const int stat_error = exists ? 0 : errno;
    const bool in_place = exists && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
    if (!in_place)
        out->kept =
            exists ? "the previous " + out->path + " was kept" : "no " + out->path + " was written";
    if (exists && S_ISDIR(st.st_mode)) open_failed(out, EISDIR);
    if (!exists && stat_error != ENOENT) open_failed(out, stat_error);

    const FileId target_id = identify(path);
    for (const Input& in : inputs)
        if (same_file(in.id, target_id)) clash(key, path, in.key, in.path);
    if (in_place) {
        out->file = fopen(path, "wb");
        if (!out->file) open_failed(out, errno);
        out->dev = st.st_dev;
        out->ino = st.st_ino;
    } else {
        // A symbolic link stays a link: the file it points to is replaced.
        struct stat link;
        if (exists && lstat(path, &link) == 0 && S_ISLNK(link.st_mode)) {
            std::error_code ec;
            const std::filesystem::path real = std::filesystem::canonical(path, ec);
            if (ec) open_failed(out, ec.value());
            out->target = real.string();
        }
        refuse_input_directory(*out);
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
    if (fclose(file) != 0 && !err) err = errno ? errno : EIO;
    if (err) OutputFailed(out, err);
    if (!out->temp.empty()) {
        if (rename(out->temp.c_str(), out->target.c_str()) != 0) OutputFailed(out, errno);
        temp_slots[out->slot].armed.store(0);
        sync_directory(out->target);
    }
    release(out);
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

void OutputAbort(OutputFile* out) {
    if (out->file) fclose(out->file);
    remove_temp(out);
    release(out);
}

void Output_Reset() {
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
        unlink(slot.temp);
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

void OutputNoteRunInputs(const char* mode) {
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
}
