// Output files that replace their target only once they are whole, and the
// guard that keeps a run from writing over one of its own inputs.
//
// A regular-file output is written to a temporary file in its target's
// directory and renamed over the target after a successful flush, fsync and
// close, so the target always holds either its previous contents or the
// complete new file. The temporary file has no name (O_TMPFILE) until it is
// linked in at commit, so that nothing is left whatever ends the process;
// where the file system cannot make one it is ".NAME.tmp.PID-HOST.XXXXXX",
// which the next output to the same target removes once process PID of this
// host is gone. A failed write, a fatal error and every catchable signal
// that ends the process remove the temporary file and leave the previous
// target untouched. A target that exists and is not a regular file
// (/dev/stdout, /dev/full, a FIFO) cannot be replaced and is written in
// place; a symbolic link stays a link, and the file it names (made when it
// names none) is replaced.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

// An output in progress: the stream to write through, and what commit,
// abort and the signal handler need to put it in place or remove it.
struct OutputFile {
    FILE* file = nullptr;  // write through this
    std::string key;       // configuration key that named the path, for messages
    std::string path;      // the path as configured
    std::string what;      // "signature file", "run file", ...
    std::string target;    // what the temporary file is renamed over
    std::string temp;      // the temporary file; empty when written in place
    std::string kept;      // "the previous PATH was kept" or "no PATH was written"
    int slot = -1;         // its entry in the table read by the signal handler
    bool unnamed = false;  // `temp` is /proc/self/fd/N of a file with no name yet
    dev_t dev = 0;         // identity of the file being written
    ino_t ino = 0;
    size_t unsynced = 0;  // bytes written since write-back was last started
};

// Starts the output named by configuration key `key` (`path` its value,
// `what` its kind in messages). The path is first checked against every
// input of the run noted so far. A failure ends the run with a message.
OutputFile* OutputOpen(const char* key, const char* path, const char* what);

// Notes that `bytes` more were written through `out->file`. Every few
// megabytes of a file that replaces its target, the written bytes are
// flushed and the kernel starts writing them to disk without being waited
// for, so that the sync of OutputCommit has little left to wait for.
// Returns 0, or the errno value of a failed flush.
int OutputWrote(OutputFile* out, size_t bytes);

// Flushes, syncs and closes the output and puts it in place of its target;
// frees `out`. A failure removes the temporary file and ends the run with a
// message saying that the previous file was kept.
void OutputCommit(OutputFile* out);

// Files that belong together (a signature file and the files that describe
// it) are put in place together: after OutputHoldCommits, OutputCommit
// writes, syncs and closes but renames nothing, and OutputPlaceHeld renames
// every held output in commit order. Until then a held output is still
// unfinished (a fatal error removes it and says the previous file was kept)
// and OutputReadablePath reads it.
void OutputHoldCommits();
void OutputPlaceHeld();
// The file that holds what `path` will hold: a held output's temporary
// file, else `path` itself.
std::string OutputReadablePath(const char* path);

// The file a path names: symbolic links followed, a dangling one to the
// name it points to. Files beside an output go beside this one.
std::string OutputFinalPath(const char* path);

// Ends the run because writing `out` failed with errno value `error`; the
// temporary file is removed and the message says what was kept.
[[noreturn]] void OutputFailed(const OutputFile* out, int error);

// Flushes `out` and opens what has been written of it for reading from
// byte `offset`, for a rank that hands its part of a joined file over; the
// caller closes the stream. An output written in place (not a regular
// file) cannot be read back, and a failure ends the run naming the file.
FILE* OutputReadBack(OutputFile* out, off_t offset);

// Closes and removes the temporary file; the target stays as it was. Frees `out`.
void OutputAbort(OutputFile* out);

// Removes every temporary file still open and adds to the end of `message`
// (a text of `size` bytes at most, its final newline kept last) "; the
// previous PATH was kept" for each that replaces an existing file.
// Called on the way out of a fatal error; safe from any thread, and leaves
// the streams open for threads that may still write to them.
void OutputAbortAll(char* message, size_t size);

// True while an output named by configuration key `key` is open: a fatal
// error then says itself what was kept of it.
bool OutputOpenFor(const char* key);

// Aborts every output a run left open (a fatal error that unwound) and
// forgets the inputs noted so far, as at the start of the process.
void Output_Reset();

// Records an input of the run, named by configuration key `key` (or a short
// description such as "configuration file"). An input that is the same file
// as an open output (device and inode when both exist, else the resolved
// path) ends the run with a message naming both keys.
void OutputNoteInput(const char* key, const char* path);

// Notes the inputs that mode `mode` reads through the configuration: the
// stop list, the identifier mapping, and per mode the target paths, the
// term statistics, signature, ISSL and topic files.
void OutputNoteRunInputs(const char* mode);

// Writes out what is buffered for standard output; results that cannot be
// written (a full disk) end the process with a message instead of vanishing.
void FlushStandardOutput();
