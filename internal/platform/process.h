// Starting a program from a private folder of its own and looking after it.
//
// What the launcher needs from the operating system to run the editor: a fresh private folder
// in the system's temporary folder, a new executable file in it, the process itself (started
// by full path with an exact environment, its standard output on a pipe), its forced
// termination and its exit status, and the removal of the folder afterwards.
//
//   auto [folder, err] = platform::MakeTempFolder("vk7r-config-");
//   std::string program = platform::JoinPath(folder, "editor.exe");
//   err = platform::WriteNewFile(program, image);
//   auto [started, err] = platform::StartProcess({.program = program, .env = entries});
//   // read started.output on one thread; started.process->Wait() on another
//
// Paths and texts are UTF-8. Every descriptor or handle these functions open stays out of
// the processes they start; a started program inherits only its three standard streams.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform {

class Process {
 public:
  virtual ~Process() = default;
  // Ends the process by force, wherever it has moved itself, together with every process it
  // started that is still in its group (Windows: its job; POSIX: its process group, which
  // Wait signals once it sees that the process did end by force, so Wait must follow). Safe
  // to call from any thread, at any time; once Wait has returned it does nothing, so what an
  // editor left running after ending on its own is left alone.
  virtual Error Kill() = 0;
  // Blocks until the process ends and returns its exit status. A process ended by a signal
  // (POSIX) gives 128 + the signal number, as a shell reports it; forced termination never
  // gives 0. Call it once, from one thread. When it returns the process is fully reaped and
  // nothing of ours refers to it any more (Windows: its handles are closed, so its program
  // file can be deleted).
  virtual Result<int> Wait() = 0;
};

// The reading end of the pipe that carries a started process's standard output.
class OutputPipe {
 public:
  virtual ~OutputPipe() = default;
  // Blocks until some output is there and copies up to `buffer.size()` bytes of it. Returns
  // 0 once the output has ended: every holder of the writing end (the process and whatever it
  // started) has closed it or ended.
  virtual Result<std::size_t> Read(std::span<char> buffer) = 0;
  // Stops waiting for output that may never come (the process ended, but something it
  // started still holds the writing end): from now on Read never blocks. It returns output
  // already in the pipe, and 0 when there is none. Safe to call from any thread, also while
  // Read blocks on another one (which then returns); later calls change nothing.
  virtual void StopWaiting() = 0;
};

struct Command {
  std::string program;            // full path of the executable file
  std::vector<std::string> args;  // the arguments after the program name
  // The whole environment of the new process, "NAME=value" entries in this order.
  std::vector<std::string> env;
};

struct StartedProcess {
  std::shared_ptr<Process> process;
  std::unique_ptr<OutputPipe> output;
  // A limit the process was started under that whoever started it may want in its log, or
  // empty. (Windows: it runs outside a job of its own, so a forced end leaves what it started
  // running; or its job has no crash limit.)
  std::string warning;
};

// Starts `command.program` in a process group (POSIX) or job (Windows) of its own, in our working
// folder, with standard input from the null device, our standard error, and its standard
// output on a new pipe. Fails with the system's error when the pipe or the process cannot be
// made; nothing is left behind then.
Result<StartedProcess> StartProcess(const Command& command);

// Our own environment as "NAME=value" entries, in the order the system keeps them.
std::vector<std::string> Environment();

// Makes a new, empty folder inside the system's temporary folder (POSIX: TMPDIR, else /tmp;
// a relative TMPDIR is taken from our working folder), named `prefix` followed by a random
// suffix, that only the user may enter (mode 0700). It is created exclusively: an existing
// folder is never reused. Returns its full path, which names it wherever a program runs.
// (Windows: refused on a volume that keeps no access lists, where the folder could not be
// private.)
Result<std::string> MakeTempFolder(std::string_view prefix);

// Creates the file `path`, which must not exist yet, with mode 0700 (the owner may read,
// write and run it) and writes `bytes` to it.
Error WriteNewFile(const std::string& path, std::span<const std::byte> bytes);

// Counts the entries a removal has taken away, for whoever waits for it on another thread: a
// removal that keeps counting is slow, one that stops counting is stuck.
class RemovalProgress {
 public:
  void Add() { removed_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t Removed() const { return removed_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> removed_ = 0;
};

// Removes `path` and everything inside it, as far as it can: it carries on past what fails,
// never follows a link (a symbolic link, or on Windows a junction) out of the tree but removes
// the link itself, and gives the owner back what a removal needs (POSIX: the folder's owner
// permissions; Windows: clears the read-only attribute, and retries briefly while another
// program, such as a virus scanner, holds a file). Returns the first failure that remained.
// The tree is an editor's and may be of any depth: the walk uses neither recursion nor a
// descriptor (or handle) a level, and its time grows with the number of entries. It removes
// a folder's files before it enters the folder's subfolders, so what lies at the top of the
// tree goes first. POSIX: it
// holds at most two descriptors at a time, and walks back up only to the folder it came from.
Error RemoveTree(const std::string& path);
// The same, counting each entry removed in `progress`.
Error RemoveTree(const std::string& path, RemovalProgress& progress);

// `folder` and `name` joined with the system's path separator.
std::string JoinPath(std::string_view folder, std::string_view name);

}  // namespace platform
