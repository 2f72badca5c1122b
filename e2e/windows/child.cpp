/*
 * Starts a program with its standard output on a pipe or on a handle the caller gives, reads that
 * pipe by line or to its end, and ends the process by waiting or by force. Start closes its own
 * write end of the pipe when it returns, so reads fail once the child and whatever else holds that
 * end are gone; this failure marks the end of output. ReadLine and Pump share pending_, so Pump
 * may follow ReadLine without losing text. Read a long output before Wait: a child blocked on a
 * full pipe does not exit.
 */
#include "child.h"

#include <utility>

namespace e2e {

using platform::win32::AppendQuoted;
using platform::win32::Handle;
using platform::win32::IsConsolePseudoHandle;
using platform::win32::LastError;
using platform::win32::Narrow;
using platform::win32::Widen;

std::string Beside(const std::string& name) {
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    // A path that does not fit returns n equal to the buffer size, so only a smaller n means the
    // whole path; the buffer grows 260, 520, 1040 until it fits.
    if (n < self.size()) {
      self.resize(n);
      break;
    }
    self.resize(self.size() * 2);
  }
  return Narrow(self.substr(0, self.find_last_of(L'\\') + 1)) + name;
}

platform::Result<std::unique_ptr<Child>> Child::Start(const std::string& program,
                                                      const std::vector<std::string>& args,
                                                      DWORD flags, HANDLE output) {
  auto child = std::unique_ptr<Child>(new Child);
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  Handle write;
  if (output == nullptr) {
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) return {nullptr, LastError()};
    child->output_.reset(read_end);
    write.reset(write_end);
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    output = write.get();
  }
  Handle null_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                             OPEN_EXISTING, 0, nullptr));
  HANDLE err_out = GetStdHandle(STD_ERROR_HANDLE);
  Handle err_copy;
  if (err_out != nullptr && err_out != INVALID_HANDLE_VALUE && !IsConsolePseudoHandle(err_out)) {
    HANDLE dup = nullptr;
    // A handle on the list must be inheritable, and our standard error may not be, so the child
    // gets an inheritable copy, which err_copy closes when Start returns.
    if (DuplicateHandle(GetCurrentProcess(), err_out, GetCurrentProcess(), &dup, 0, TRUE,
                        DUPLICATE_SAME_ACCESS)) {
      err_copy.reset(dup);
      err_out = dup;
    }
  }
  // Only these pass to the child: no handle of ours keeps its pipes open. Console handles
  // before Windows 8 pass through the console instead, and the list refuses them.
  std::vector<HANDLE> handles = {null_in.get()};
  if (!IsConsolePseudoHandle(output)) handles.push_back(output);
  if (err_copy) handles.push_back(err_copy.get());
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return {nullptr, LastError()};
  // The list keeps a pointer to the vector's data instead of copying it, so handles must neither
  // grow nor go away before the list is deleted.
  const BOOL listed =
      UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                handles.size() * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = null_in.get();
  si.StartupInfo.hStdOutput = output;
  si.StartupInfo.hStdError = err_out;
  si.lpAttributeList = list;
  const std::wstring path =
      Widen(program.find('\\') == std::string::npos ? Beside(program) : program);
  std::wstring line;
  AppendQuoted(line, path);
  for (const std::string& arg : args) {
    line.push_back(L' ');
    AppendQuoted(line, Widen(arg));
  }
  PROCESS_INFORMATION pi{};
  const BOOL started = listed && CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, TRUE,
                                                flags | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                                nullptr, &si.StartupInfo, &pi);
  // The error is taken before the list is deleted, as a later call may overwrite it. When the list
  // could not be filled, CreateProcessW is skipped and the error is that of the update.
  platform::Error err = started ? platform::Error() : LastError();
  DeleteProcThreadAttributeList(list);
  if (err) return {nullptr, platform::Error::Wrap(program + ": " + err.Text(), err)};
  CloseHandle(pi.hThread);
  child->process_.reset(pi.hProcess);
  child->id_ = pi.dwProcessId;
  return {std::move(child), {}};
}

Child::~Child() {
  if (process_ && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
    TerminateProcess(process_.get(), 1);
    WaitForSingleObject(process_.get(), 5000);
  }
}

// With "a\r\nb" pending, this returns "a" and keeps "b". A last line without '\n' is not returned;
// it stays in pending_, where Pump finds it.
std::optional<std::string> Child::ReadLine(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (line.ends_with('\r')) line.pop_back();
      return line;
    }
    // A pipe read cannot be given a time limit; polling can.
    DWORD available = 0;
    if (!PeekNamedPipe(output_.get(), nullptr, 0, nullptr, &available, nullptr)) {
      return std::nullopt;
    }
    if (available == 0) {
      // The deadline is checked only while the pipe is empty, so output already there is read even
      // with a wait of zero.
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      Sleep(20);
      continue;
    }
    char buffer[4096];
    DWORD got = 0;
    if (!ReadFile(output_.get(), buffer, sizeof buffer, &got, nullptr)) return std::nullopt;
    pending_.append(buffer, got);
  }
}

void Child::Pump(const std::function<void(std::string_view)>& sink) {
  if (!pending_.empty()) sink(std::exchange(pending_, {}));
  char buffer[4096];
  DWORD got = 0;
  // Only a broken pipe ends the output; a read of nothing is an empty write.
  while (ReadFile(output_.get(), buffer, sizeof buffer, &got, nullptr)) {
    sink(std::string_view(buffer, got));
  }
}

std::optional<int> Child::Wait(std::chrono::milliseconds wait) {
  if (WaitForSingleObject(process_.get(), static_cast<DWORD>(wait.count())) != WAIT_OBJECT_0) {
    TerminateProcess(process_.get(), 1);
    WaitForSingleObject(process_.get(), 5000);
    return std::nullopt;
  }
  DWORD code = 0;
  GetExitCodeProcess(process_.get(), &code);
  // Windows statuses are unsigned: 0xC0000005, an access violation, comes back as -1073741819, so
  // such a crash still differs from zero.
  return static_cast<int>(code);
}

}  // namespace e2e
