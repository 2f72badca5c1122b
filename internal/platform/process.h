// Starting a program in a process of its own and looking after it.
//
// What the launcher needs from the operating system to run the editor: the process itself
// (started by full path with an exact environment, its standard output on a pipe), its forced
// termination and its exit status. The editor's folder is folder.h's.
//
//   auto [started, err] = platform::StartProcess({.program = program, .env = entries});
//   // read started.output on one thread; started.process->Wait() on another
//
// Paths and texts are UTF-8. Every descriptor or handle these functions open stays out of
// the processes they start; a started program inherits only its three standard streams.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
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

}  // namespace platform
