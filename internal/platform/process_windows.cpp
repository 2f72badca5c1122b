#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/folder.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/win32.h"

namespace platform {
namespace {

using win32::Handle;
using win32::LastError;

// How long starting a program is tried again while something holds its file: a virus scanner
// that looks a new, unsigned program up in its cloud holds it for seconds. The tries start
// close together, for the scanner that reads the file in a moment, and back off to a second
// apart. The whole fits well within the open-editor request's time and within the minute the
// end of the process waits for a launch that is still starting its editor.
constexpr std::chrono::milliseconds kStartPatience{10000};
constexpr std::chrono::milliseconds kFirstStartRetry{50};
constexpr std::chrono::milliseconds kLongestStartRetry{1000};

// `bytes` random bytes in lower-case hex: a name nobody can guess.
Result<std::string> RandomHex(std::size_t bytes) {
  std::vector<std::byte> random(bytes);
  if (Error err = FillRandom(random)) return {"", err};
  std::string hex;
  for (std::byte b : random) {
    constexpr char kHex[] = "0123456789abcdef";
    hex.push_back(kHex[std::to_integer<int>(b) >> 4]);
    hex.push_back(kHex[std::to_integer<int>(b) & 15]);
  }
  return {hex, {}};
}

class WindowsProcess : public Process {
 public:
  WindowsProcess(Handle process, Handle job) : process_(std::move(process)), job_(std::move(job)) {}

  Error Kill() override {
    std::lock_guard lock(mu_);
    if (!process_) return {};  // waited for: it has ended, and what it left running is not ours
    // Once the process has ended on its own, what it left running is not ours either, also
    // before Wait has seen the end. So the process itself goes first, and only a process that
    // this call ended takes its job with it (TerminateProcess fails on one that has ended).
    // One case this cannot tell: a process already inside ExitProcess but not yet signalled
    // (ending on its own, its threads being torn down) still accepts TerminateProcess, and then
    // takes its job, and what it started, with it. The window is the few moments of its exit.
    if (WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0) return {};
    if (!TerminateProcess(process_.get(), 1)) {
      if (WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0) return {};
      return LastError();
    }
    // The job holds whatever the process started; without one (the launcher itself sits in a
    // job that allows no nesting, before Windows 8) that stays.
    if (job_ && !TerminateJobObject(job_.get(), 1)) return LastError();
    return {};
  }

  Result<int> Wait() override {
    // Only Wait closes the handle, and it is called once: no lock is needed to use it here.
    if (WaitForSingleObject(process_.get(), INFINITE) != WAIT_OBJECT_0) return {0, LastError()};
    DWORD code = 0;
    Error err;
    if (!GetExitCodeProcess(process_.get(), &code)) err = LastError();
    // Windows keeps an ended process's program file locked while any handle to the process is
    // open, so the handles go now, before anyone tries to remove the file.
    std::lock_guard lock(mu_);
    process_.reset();
    job_.reset();
    return {static_cast<int>(code), err};
  }

 private:
  std::mutex mu_;
  Handle process_;  // closed once waited for; guarded by mu_ against Kill
  Handle job_;
};

// Our end of the output pipe is overlapped, so that a read can wait for output and for
// StopWaiting at once; the child's end is an ordinary synchronous handle.
class PipeReader : public OutputPipe {
 public:
  PipeReader(Handle pipe, Handle read_event, Handle stop_event)
      : pipe_(std::move(pipe)),
        read_event_(std::move(read_event)),
        stop_event_(std::move(stop_event)) {}

  Result<std::size_t> Read(std::span<char> buffer) override {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 20));
    if (want == 0) return {0, {}};
    for (;;) {
      if (stopped_) {
        DWORD available = 0;
        if (!PeekNamedPipe(pipe_.get(), nullptr, 0, nullptr, &available, nullptr)) {
          if (GetLastError() == ERROR_BROKEN_PIPE) return {0, {}};
          return {0, LastError()};
        }
        if (available == 0) return {0, {}};
      }
      DWORD got = 0;
      const DWORD code = ReadOnce(buffer.data(), want, got);
      if (code == ERROR_SUCCESS) {
        // A writer may write nothing, and the read then succeeds with nothing: not the end.
        if (got > 0) return {got, {}};
        continue;
      }
      // Every holder of the writing end has closed it: the output is over.
      if (code == ERROR_BROKEN_PIPE) return {0, {}};
      if (code == ERROR_OPERATION_ABORTED && stopped_) continue;
      return {0, win32::SystemError(code)};
    }
  }

  void StopWaiting() override {
    stopped_ = true;
    SetEvent(stop_event_.get());
  }

 private:
  // One read, waiting until it has finished or StopWaiting cancels it; returns its error code.
  DWORD ReadOnce(char* data, DWORD want, DWORD& got) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = read_event_.get();
    if (!ReadFile(pipe_.get(), data, want, nullptr, &overlapped)) {
      const DWORD code = GetLastError();
      if (code != ERROR_IO_PENDING) return code;
      const HANDLE events[] = {read_event_.get(), stop_event_.get()};
      if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
        CancelIoEx(pipe_.get(), &overlapped);
      }
    }
    // Also a cancelled read is waited for: until it is done it may still write to `data`. A
    // read that finished before the cancel keeps its bytes.
    if (!GetOverlappedResult(pipe_.get(), &overlapped, &got, TRUE)) return GetLastError();
    return ERROR_SUCCESS;
  }

  Handle pipe_;
  Handle read_event_;  // manual-reset, as an overlapped read needs
  Handle stop_event_;  // set for good by StopWaiting
  std::atomic<bool> stopped_ = false;
};

// The output pipe: our overlapped reading end and the child's writing end, which starts
// non-inheritable. An anonymous pipe cannot be overlapped, so this is a named pipe of one
// instance under a random name, created as its first instance and closed to other machines.
Result<std::pair<Handle, Handle>> MakeOutputPipe() {
  auto [suffix, random_err] = RandomHex(16);
  if (random_err) return {{}, random_err};
  const std::wstring name = L"\\\\.\\pipe\\vk7r-config-" + win32::Widen(suffix);
  // Only the user may open it: another user who guessed the name could otherwise take its one
  // instance for writing before we do, and the launch would fail.
  auto [descriptor, descriptor_err] = win32::PrivateDescriptor();
  if (descriptor_err) return {{}, descriptor_err};
  SECURITY_ATTRIBUTES sa{sizeof sa, descriptor.get(), FALSE};
  Handle read(CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0,
      &sa));
  if (!read) return {{}, LastError()};
  // FILE_READ_ATTRIBUTES as an anonymous pipe's writing end has it: programs ask their output
  // handle what it is.
  Handle write(CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!write) return {{}, LastError()};
  return {{std::move(read), std::move(write)}, {}};
}

// An inheritable handle to the null device, for standard input.
Result<Handle> OpenNull() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle h(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                       0, nullptr));
  if (!h) return {{}, LastError()};
  return {std::move(h), {}};
}

// The attribute list that names the only handles the child may inherit.
class HandleList {
 public:
  explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
  ~HandleList() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }
  Error Init() {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return LastError();
    list_ = list;
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return LastError();
    }
    return {};
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// The path by which CreateProcessW can start `program`: it takes no path of MAX_PATH
// characters or more in the ordinary form. A longer one is tried in its short form (8.3
// names, where the volume keeps them), and when that is still too long, in the \\?\ form,
// which newer systems take where long paths are enabled; an older one then refuses with its
// own error.
std::wstring LaunchablePath(const std::wstring& program) {
  if (program.size() < MAX_PATH) return program;
  auto [extended, err] = win32::ExtendedPath(program);
  if (err) return program;
  std::wstring shorter(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        GetShortPathNameW(extended.c_str(), shorter.data(), static_cast<DWORD>(shorter.size()));
    if (n == 0) return extended;
    if (n < shorter.size()) {
      shorter.resize(n);
      break;
    }
    shorter.resize(n);
  }
  shorter = win32::OrdinaryPath(shorter);
  return shorter.size() < MAX_PATH ? shorter : extended;
}

// AppLocker or a software restriction policy forbids the program. The system's own text says
// only that a policy blocked it, in the user's language; whoever supports the technician needs
// to know which program, where, and what to allow. The kind stays the system's code.
Error PolicyRefusal(const std::string& program) {
  return Error("Windows policy (AppLocker or Software Restriction Policies) does not allow " +
                   program +
                   " to run; the launcher starts the editor from a new folder in the temporary "
                   "folder, so the policy must allow programs there",
               std::error_code(ERROR_ACCESS_DISABLED_BY_POLICY, std::system_category()));
}

// Hard errors of the started program (a crash, a missing disk) end it instead of opening a
// dialog that nobody may see, with the launcher waiting behind it. A process passes its error
// mode on to the processes it creates, so ours carries these while one is created; the lock
// keeps two creations from restoring each other's mode.
class ChildErrorMode {
 public:
  ChildErrorMode() : lock_(mu_), saved_(GetErrorMode()) {
    SetErrorMode(saved_ | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  }
  ~ChildErrorMode() { SetErrorMode(saved_); }
  ChildErrorMode(const ChildErrorMode&) = delete;
  ChildErrorMode& operator=(const ChildErrorMode&) = delete;

 private:
  static inline std::mutex mu_;
  std::lock_guard<std::mutex> lock_;
  const UINT saved_;
};

}  // namespace

Result<StartedProcess> StartProcess(const Command& command) {
  auto [pipe, pipe_err] = MakeOutputPipe();
  if (pipe_err) return {{}, pipe_err};
  auto& [read, write] = pipe;
  // Only the child's end is made inheritable, and only for the child, through the handle list
  // below.
  if (!SetHandleInformation(write.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return {{}, LastError()};
  }
  Handle read_event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle stop_event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!read_event || !stop_event) return {{}, LastError()};
  auto [null_in, null_err] = OpenNull();
  if (null_err) return {{}, null_err};

  // Our standard error, as an inheritable copy (the original may not be inheritable).
  Handle err_copy;
  HANDLE err_out = GetStdHandle(STD_ERROR_HANDLE);
  if (err_out != nullptr && err_out != INVALID_HANDLE_VALUE &&
      !win32::IsConsolePseudoHandle(err_out)) {
    HANDLE dup = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), err_out, GetCurrentProcess(), &dup, 0, TRUE,
                        DUPLICATE_SAME_ACCESS)) {
      err_copy.reset(dup);
      err_out = dup;
    }
  }

  std::vector<HANDLE> inherited = {null_in.get(), write.get()};
  if (err_copy) inherited.push_back(err_copy.get());
  HandleList list(inherited);
  if (Error err = list.Init()) return {{}, err};

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = null_in.get();
  si.StartupInfo.hStdOutput = write.get();
  si.StartupInfo.hStdError = err_out;
  si.lpAttributeList = list.get();

  const std::wstring program = LaunchablePath(win32::Widen(command.program));
  std::wstring command_line;
  win32::AppendQuoted(command_line, program);
  for (const std::string& arg : command.args) {
    command_line.push_back(L' ');
    win32::AppendQuoted(command_line, win32::Widen(arg));
  }
  // Entries in the order given, each ended by a NUL, the block by one more.
  std::wstring env_block;
  for (const std::string& entry : command.env) {
    env_block += win32::Widen(entry);
    env_block.push_back(L'\0');
  }
  if (command.env.empty()) env_block.push_back(L'\0');
  env_block.push_back(L'\0');

  // Suspended until it is in its job, so that nothing it starts escapes the job. No console
  // flags: the editor shares the launcher's console, so no window of its own opens.
  PROCESS_INFORMATION pi{};
  const auto give_up = std::chrono::steady_clock::now() + kStartPatience;
  for (auto pause = kFirstStartRetry;; pause = std::min(pause * 2, kLongestStartRetry)) {
    std::wstring line = command_line;  // CreateProcessW may write to it
    DWORD code = ERROR_SUCCESS;
    {
      ChildErrorMode mode;
      if (!CreateProcessW(
              program.c_str(), line.data(), nullptr, nullptr, TRUE,
              CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
              env_block.data(), nullptr, &si.StartupInfo, &pi)) {
        code = GetLastError();
      }
    }
    if (code == ERROR_SUCCESS) break;
    if (code == ERROR_ACCESS_DISABLED_BY_POLICY) return {{}, PolicyRefusal(command.program)};
    // A virus scanner reads a new program file before it lets it run, and holds it meanwhile.
    const bool busy = code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED;
    if (!busy) return {{}, win32::SystemError(code)};
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return {
          {},
          Error(win32::SystemError(code).Text(), std::make_error_code(std::errc::text_file_busy))};
    }
    Sleep(static_cast<DWORD>(std::min(pause, left).count()));
  }
  Handle process(pi.hProcess), thread(pi.hThread);
  write.reset();  // only the child holds the writing end now, so its end ends our reads

  // Without its job (the launcher sits in a job that allows no nesting and no breakaway, as
  // before Windows 8) the editor still runs, but what it starts outlives a forced end: the
  // caller is told, as of a job without its crash limit.
  std::string warning;
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) {
    warning = "the editor runs outside a job of its own: " + LastError().Text();
  } else {
    // A crash ends the editor and what it started at once, also where something changed the
    // error mode it was given. Nothing ends it when the launcher ends: it may be writing to a
    // car.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    const bool limited = SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation,
                                                 &limits, sizeof limits);
    const Error limit_err = limited ? Error() : LastError();
    if (!AssignProcessToJobObject(job.get(), process.get())) {
      warning = "the editor runs outside a job of its own: " + LastError().Text();
      job.reset();
    } else if (limit_err) {
      warning = "the editor's job has no crash limit: " + limit_err.Text();
    }
  }
  if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    Error err = LastError();
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    return {{}, err};
  }

  StartedProcess started;
  started.warning = std::move(warning);
  started.process = std::make_shared<WindowsProcess>(std::move(process), std::move(job));
  started.output =
      std::make_unique<PipeReader>(std::move(read), std::move(read_event), std::move(stop_event));
  return {std::move(started), {}};
}

std::vector<std::string> Environment() {
  std::vector<std::string> entries;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  for (const wchar_t* p = block; *p != L'\0';) {
    std::wstring_view entry(p);
    entries.push_back(win32::Narrow(entry));
    p += entry.size() + 1;
  }
  FreeEnvironmentStringsW(block);
  return entries;
}

std::string JoinPath(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out.push_back('\\');
  out.append(name);
  return out;
}

}  // namespace platform
