// Helpers shared by the tests: temporary directories, files, and running
// the real kavrin binary.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bytes-test-util.h"

struct RunResult {
    int status = -1;      // exit status, or -1 when the process did not exit normally
    int signal = 0;       // the signal that ended the process, 0 when it exited
    std::string out;      // standard output
    std::string err;      // standard error
    long max_rss_kb = 0;  // the process's peak resident memory, KiB
};

// A fresh empty directory under the system's temporary directory, removed
// with its contents when the object goes out of scope.
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path;
    std::string file(const std::string& name) const { return path + "/" + name; }
};

void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);
// 64-bit FNV-1a digest of `bytes`, for outputs fixed in a test.
uint64_t Fnv1a(const std::string& bytes);
// Names of the unfinished output files (".NAME.tmp.XXXXXX") in `dir`.
std::vector<std::string> TemporaryFiles(const std::string& dir);
// The unfinished output files of process `pid` in `dir`: those with a name,
// and those it holds open with none yet (made with O_TMPFILE), which /proc
// shows as "DIR/#INODE (deleted)".
size_t ProcessTemporaryFiles(int pid, const std::string& dir);

// Runs the kavrin binary in `dir` with the given arguments (mode first);
// `input` is fed to its standard input, which is then closed.
RunResult RunKavrin(const std::string& dir, const std::vector<std::string>& args,
                    const std::string& input = "");

// Conditions of a run beyond its arguments and input.
struct RunOptions {
    // Largest file the run may write, in bytes (RLIMIT_FSIZE); 0: no limit.
    // SIGXFSZ is ignored, so a write past it fails with EFBIG as on a full
    // disk. The limit holds for the files capturing the run's output too.
    long long file_size_limit = 0;
    // Where standard output goes instead of being captured (/dev/full, say).
    std::string stdout_path;
    // Largest address space of the run, in bytes (RLIMIT_AS); 0: no limit.
    // A sanitizer's shadow memory does not fit under any useful limit.
    long long address_space_limit = 0;
    // Leaves SIGXFSZ at its default action under a file-size limit: a write
    // past the limit then raises it (no core file is written).
    bool raise_sigxfsz = false;
    // A program and its arguments that start the binary, such as mpirun and
    // its options; empty: the binary is run directly.
    std::vector<std::string> launcher;
    // Standard error is a terminal (a raw pseudo-terminal, read into `err`),
    // as at a console.
    bool stderr_terminal = false;
};
RunResult RunKavrin(const std::string& dir, const std::vector<std::string>& args,
                    const std::string& input, const RunOptions& options);

// A run started in the background, to be signalled while it runs.
struct RunningKavrin {
    int pid = -1;
    std::shared_ptr<TempDir> io;  // its standard input, output and error
    int terminal = -1;            // the pseudo-terminal's master under stderr_terminal
};
RunningKavrin StartKavrin(const std::string& dir, const std::vector<std::string>& args,
                          const std::string& input, const RunOptions& options);
// Waits for the run to end and collects what it wrote.
RunResult FinishKavrin(const RunningKavrin& run);

// Path of a file under ../shared/data, or "" when that folder is absent (the
// test then skips: the sample collections are not part of the repository).
std::string SharedData(const std::string& relative);

// A settings file (SIGNATURE-PATH.config) without its line naming the
// signature file's checksums, which change with every signature bit.
std::string WithoutFingerprint(const std::string& settings);
