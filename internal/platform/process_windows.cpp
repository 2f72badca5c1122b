#include <windows.h>
// windows.h first: the others need its types.
#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/random.h"
#include "platform/win32.h"

namespace platform {
namespace {

using win32::Handle;
using win32::LastError;

// One argument as the C runtime's command-line parser (and CommandLineToArgvW) reads it back:
// quoted when needed, backslashes doubled only where they precede a quote.
void AppendQuoted(std::wstring& line, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line.append(arg);
    return;
  }
  line.push_back(L'"');
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line.push_back(c);
  }
  line.append(backslashes * 2, L'\\');
  line.push_back(L'"');
}

class WindowsProcess : public Process {
 public:
  WindowsProcess(Handle process, Handle job) : process_(std::move(process)), job_(std::move(job)) {}

  Error Kill() override {
    std::lock_guard lock(mu_);
    if (waited_) return {};
    // The job holds the editor and whatever it started; without one (the launcher itself sits
    // in a job that allows no nesting, before Windows 8) only the editor can be ended.
    BOOL ok = job_ ? TerminateJobObject(job_.get(), 1) : TerminateProcess(process_.get(), 1);
    if (!ok) {
      DWORD code = 0;
      // Ending a process that has already ended is no failure.
      if (GetExitCodeProcess(process_.get(), &code) && code != STILL_ACTIVE) return {};
      return LastError();
    }
    return {};
  }

  Result<int> Wait() override {
    if (WaitForSingleObject(process_.get(), INFINITE) != WAIT_OBJECT_0) return {0, LastError()};
    DWORD code = 0;
    if (!GetExitCodeProcess(process_.get(), &code)) return {0, LastError()};
    std::lock_guard lock(mu_);
    waited_ = true;
    return {static_cast<int>(code), {}};
  }

 private:
  std::mutex mu_;
  bool waited_ = false;
  Handle process_;
  Handle job_;
};

class PipeReader : public OutputPipe {
 public:
  explicit PipeReader(Handle read) : read_(std::move(read)) {}

  Result<std::size_t> Read(std::span<char> buffer) override {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 20));
    if (!ReadFile(read_.get(), buffer.data(), want, &got, nullptr)) {
      // Every writer has closed its end: the output is over.
      if (GetLastError() == ERROR_BROKEN_PIPE) return {0, {}};
      return {0, LastError()};
    }
    return {got, {}};
  }

 private:
  Handle read_;
};

// An inheritable handle to the null device, for standard input.
Result<Handle> OpenNull() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle h(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                       0, nullptr));
  if (!h) return {{}, LastError()};
  return {std::move(h), {}};
}

// Before Windows 8 console handles are not kernel handles: they pass to a child through its
// console, and the handle list refuses them.
bool IsConsolePseudoHandle(HANDLE h) { return (reinterpret_cast<std::uintptr_t>(h) & 3) == 3; }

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

}  // namespace

Result<StartedProcess> StartProcess(const Command& command) {
  // The pipe starts non-inheritable; only the child's end is made inheritable, and only for
  // the child, through the handle list below.
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, nullptr, 0)) return {{}, LastError()};
  Handle read(read_end), write(write_end);
  if (!SetHandleInformation(write.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return {{}, LastError()};
  }
  auto [null_in, null_err] = OpenNull();
  if (null_err) return {{}, null_err};

  // Our standard error, as an inheritable copy (the original may not be inheritable).
  Handle err_copy;
  HANDLE err_out = GetStdHandle(STD_ERROR_HANDLE);
  if (err_out != nullptr && err_out != INVALID_HANDLE_VALUE && !IsConsolePseudoHandle(err_out)) {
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

  const std::wstring program = win32::Widen(command.program);
  std::wstring command_line;
  AppendQuoted(command_line, program);
  for (const std::string& arg : command.args) {
    command_line.push_back(L' ');
    AppendQuoted(command_line, win32::Widen(arg));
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
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                      CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                      env_block.data(), nullptr, &si.StartupInfo, &pi)) {
    return {{}, LastError()};
  }
  Handle process(pi.hProcess), thread(pi.hThread);
  write.reset();  // only the child holds the writing end now, so its end ends our reads

  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (job && !AssignProcessToJobObject(job.get(), process.get())) job.reset();
  if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    Error err = LastError();
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    return {{}, err};
  }

  StartedProcess started;
  started.process = std::make_shared<WindowsProcess>(std::move(process), std::move(job));
  started.output = std::make_unique<PipeReader>(std::move(read));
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

namespace {

// A security descriptor whose access list grants the current user full access and nobody
// anything else, inherited by what is created inside, and not widened by the parent folder.
Result<PSECURITY_DESCRIPTOR> PrivateDescriptor() {
  HANDLE token_handle = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token_handle)) {
    return {nullptr, LastError()};
  }
  Handle token(token_handle);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return {nullptr, LastError()};
  }
  wchar_t* sid = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
    return {nullptr, LastError()};
  }
  // P: protected from inheriting the parent's entries; OICI: passed on to files and folders.
  const std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")";
  LocalFree(sid);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return {nullptr, LastError()};
  }
  return {descriptor, {}};
}

}  // namespace

Result<std::string> MakeTempFolder(std::string_view prefix) {
  wchar_t temp[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  if (n == 0 || n > MAX_PATH) return {"", LastError()};
  auto [descriptor, err] = PrivateDescriptor();
  if (err) return {"", err};
  SECURITY_ATTRIBUTES sa{sizeof sa, descriptor, FALSE};
  Result<std::string> result;
  for (int attempt = 0;; ++attempt) {
    std::byte random[8];
    if (Error random_err = FillRandom(random)) {
      result.err = random_err;
      break;
    }
    std::string suffix;
    for (std::byte b : random) {
      constexpr char kHex[] = "0123456789abcdef";
      suffix.push_back(kHex[std::to_integer<int>(b) >> 4]);
      suffix.push_back(kHex[std::to_integer<int>(b) & 15]);
    }
    std::string path = win32::Narrow(temp) + std::string(prefix) + suffix;
    // Fails when the name exists: a folder is never reused.
    if (CreateDirectoryW(win32::Widen(path).c_str(), &sa)) {
      result.value = std::move(path);
      break;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS || attempt == 100) {
      result.err = LastError();
      break;
    }
  }
  LocalFree(descriptor);
  return result;
}

Error WriteNewFile(const std::string& path, std::span<const std::byte> bytes) {
  // The folder's access list passes on to the file: only the user may read, write and run it.
  Handle file(CreateFileW(win32::Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return LastError();
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD n = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    if (!WriteFile(file.get(), bytes.data(), n, &written, nullptr)) return LastError();
    bytes = bytes.subspan(written);
  }
  return {};
}

Error RemoveTree(const std::string& path) {
  std::error_code ec;
  // A program file is still locked for a moment after its process ends, and a virus scanner
  // may hold a new one open; a few short retries outlast both.
  for (int attempt = 0; attempt < 20; ++attempt) {
    ec.clear();
    std::filesystem::remove_all(std::filesystem::path(win32::Widen(path)), ec);
    if (!ec) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Error(ec);
}

std::string JoinPath(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out.push_back('\\');
  out.append(name);
  return out;
}

}  // namespace platform
