/*
 * Starts the program under test in a child process, captures its output and exit state, and gives
 * the tests small file helpers. RunKavrin is StartKavrin followed by FinishKavrin; a test that
 * must act during the run calls the two itself. Input and captured output pass through files in a
 * temporary directory that RunningKavrin keeps alive, so it has to last until FinishKavrin has
 * read them. FinishKavrin reaps the process and closes the terminal, so it is called once for each
 * start.
 */
#include "test-util.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kavrin-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // With an error code the removal does not report failure by throwing, which in a destructor
    // would end the test program.
    std::filesystem::remove_all(path, ec);
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
    // A file that cannot be opened reads as "", the same as an empty one; FileExists tells the two
    // apart.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

uint64_t Fnv1a(const std::string& bytes) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
    return h;
}

bool FileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> TemporaryFiles(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name[0] == '.' && name.find(".tmp.") != std::string::npos) names.push_back(name);
    }
    return names;
}

RunResult RunKavrin(const std::string& dir, const std::vector<std::string>& args,
                    const std::string& input) {
    return RunKavrin(dir, args, input, RunOptions());
}

RunResult RunKavrin(const std::string& dir, const std::vector<std::string>& args,
                    const std::string& input, const RunOptions& options) {
    return FinishKavrin(StartKavrin(dir, args, input, options));
}

RunningKavrin StartKavrin(const std::string& dir, const std::vector<std::string>& args,
                          const std::string& input, const RunOptions& options) {
    RunningKavrin run;
    run.io = std::make_shared<TempDir>();
    const std::string in_path = run.io->file("in"), out_path = run.io->file("out"),
                      err_path = run.io->file("err");
    WriteFile(in_path, input);
    // Raw, so that line feeds arrive as written.
    int terminal_slave = -1;
    if (options.stderr_terminal) {
        run.terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (run.terminal < 0 || grantpt(run.terminal) != 0 || unlockpt(run.terminal) != 0)
            throw std::runtime_error("no pseudo-terminal");
        terminal_slave = open(ptsname(run.terminal), O_RDWR | O_NOCTTY);
        struct termios raw;
        if (terminal_slave < 0 || tcgetattr(terminal_slave, &raw) != 0)
            throw std::runtime_error("no pseudo-terminal");
        cfmakeraw(&raw);
        tcsetattr(terminal_slave, TCSANOW, &raw);
    }
    pid_t pid = fork();
    if (pid == 0) {
        // The directory changes first, so a relative stdout_path is taken from `dir`. The child
        // leaves by _exit on failure, which skips the exit handlers and unflushed stream buffers
        // inherited from the test.
        if (chdir(dir.c_str()) != 0) _exit(127);
        int in = open(in_path.c_str(), O_RDONLY);
        const std::string& out_to = options.stdout_path.empty() ? out_path : options.stdout_path;
        int out = open(out_to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = terminal_slave >= 0 ? terminal_slave
                                      : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (options.file_size_limit > 0) {
            // An ignored signal stays ignored across exec, so the choice made here reaches the
            // program, as do the limits below.
            signal(SIGXFSZ, options.raise_sigxfsz ? SIG_DFL : SIG_IGN);
            const rlim_t limit = rlim_t(options.file_size_limit);
            const struct rlimit rl = {limit, limit};
            const struct rlimit no_core = {0, 0};
            if (setrlimit(RLIMIT_FSIZE, &rl) != 0 || setrlimit(RLIMIT_CORE, &no_core) != 0)
                _exit(127);
        }
        if (options.address_space_limit > 0) {
            const rlim_t limit = rlim_t(options.address_space_limit);
            const struct rlimit rl = {limit, limit};
            if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(127);
        }
        std::vector<char*> argv;
        // A launcher comes first and receives the binary and its arguments as its own. execv does
        // not search PATH, so the launcher's first entry has to be a path.
        for (const std::string& a : options.launcher) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(const_cast<char*>(KAVRIN_BIN));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // While the parent holds the slave open, the master does not report the end, and the reading
    // loop in FinishKavrin would never stop.
    if (terminal_slave >= 0) close(terminal_slave);
    run.pid = pid;
    return run;
}

RunResult FinishKavrin(const RunningKavrin& run) {
    // Read while the run writes: a full terminal would block it. The master
    // reports an error once the run's end has closed the last slave.
    std::string terminal_text;
    if (run.terminal >= 0) {
        char chunk[4096];
        for (ssize_t got; (got = read(run.terminal, chunk, sizeof chunk)) > 0;)
            terminal_text.append(chunk, size_t(got));
        close(run.terminal);
    }
    int wstatus = 0;
    struct rusage usage = {};
    // wait4 gives the usage of this child alone, so max_rss_kb is not mixed with that of earlier
    // runs.
    wait4(run.pid, &wstatus, 0, &usage);
    RunResult result;
    // A run killed by SIGKILL gives status -1 and signal 9; one that exits with 1 gives status 1
    // and signal 0.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    result.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
    result.max_rss_kb = usage.ru_maxrss;
    result.out = ReadFile(run.io->file("out"));
    result.err = run.terminal >= 0 ? terminal_text : ReadFile(run.io->file("err"));
    return result;
}

std::string SharedData(const std::string& relative) {
    std::string path = std::string(KAVRIN_SHARED_DATA) + "/" + relative;
    return FileExists(path) ? path : "";
}

std::string WithoutFingerprint(const std::string& settings) {
    // The match starts at the line feed before the line, and the rest resumes at the one that ends
    // it, so one of the two remains: "A\n# signature-file x\nB\n" becomes "A\nB\n".
    const size_t at = settings.find("\n# signature-file ");
    if (at == std::string::npos) return settings;
    const size_t end = settings.find('\n', at + 1);
    return settings.substr(0, at) + (end == std::string::npos ? "" : settings.substr(end));
}

// The temporary files of run `pid` in `dir`: those with a name, and those
// it holds open with none yet (O_TMPFILE), which /proc shows as
// "DIR/#INODE (deleted)".
size_t ProcessTemporaryFiles(int pid, const std::string& dir) {
    size_t n = TemporaryFiles(dir).size();
    std::error_code ec;
    // /proc shows resolved paths, so `dir` is made canonical first; through a symbolic link the
    // prefix would not match.
    const std::string unnamed = std::filesystem::canonical(dir, ec).string() + "/#";
    for (const auto& fd :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        // A descriptor may be closed between the listing and this read; its own error code lets
        // the loop pass over it.
        std::error_code e;
        const std::string to = std::filesystem::read_symlink(fd.path(), e).string();
        if (!e && to.rfind(unnamed, 0) == 0) ++n;
    }
    return n;
}
