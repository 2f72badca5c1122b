// A child for the Windows process tests: reports what it was started with.
//   env           each environment entry and a line feed
//   args A...     each argument and a line feed
//   utf8 A...     the same as platform::Args reads them, then platform::Getenv("V")
//   streams H     the kinds of its standard input and output, what it reads from its input,
//                 and whether the handle value H (a number) is the parent's semaphore;
//                 exits with 7
//   spawn         starts "sleep" sharing its output, prints that child's id, sleeps
//   orphan        the same, but prints that child's id and its own, and exits with 0,
//                 leaving that child behind
//   empty         writes nothing (a write of zero bytes), then a line
//   job           the limits of the job it runs in, as "limits HEX"
//   error-mode    its error mode, as "mode HEX"
//   output-acl    the access list of its standard output: "entries N", then "protected" and
//                 "mine" when it is protected from inheritance and its one entry is its user's
//   in-job        puts itself in a job that allows no breakaway, starts itself in "job" mode
//                 as the launcher starts the editor, and prints "nesting" or "no nesting"
//                 (whether a second job could take it too), then the warning that start gave
//                 and a line feed
//   sleep         sleeps
#include <windows.h>
// windows.h first: the others need its types.
#include <aclapi.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/command_line.h"
#include "platform/process.h"

namespace {

std::string Narrow(const wchar_t* wide) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
  return out;
}

void Print(const std::string& text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written,
            nullptr);
}

const char* Kind(HANDLE h) {
  switch (GetFileType(h)) {
    case FILE_TYPE_CHAR:
      return "char";
    case FILE_TYPE_PIPE:
      return "pipe";
    case FILE_TYPE_DISK:
      return "disk";
    default:
      return "unknown";
  }
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  const std::string mode = argc > 1 ? Narrow(argv[1]) : "";
  if (mode == "env") {
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) Print(Narrow(p) + "\n");
    return 0;
  }
  if (mode == "args") {
    for (int i = 2; i < argc; ++i) Print(Narrow(argv[i]) + "\n");
    return 0;
  }
  if (mode == "utf8") {
    const std::vector<std::string> args = platform::Args(0, nullptr);
    for (std::size_t i = 2; i < args.size(); ++i) Print(args[i] + "\n");
    Print(platform::Getenv("V").value_or("(not set)") + "\n");
    return 0;
  }
  if (mode == "streams") {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    char buffer[64];
    DWORD got = 0;
    BOOL read = ReadFile(in, buffer, sizeof buffer, &got, nullptr);
    auto foreign = reinterpret_cast<HANDLE>(std::strtoull(Narrow(argv[2]).c_str(), nullptr, 10));
    // That value may name some object of this process's own; only the parent's semaphore
    // releases with a count of 3 before.
    LONG count = 0;
    const bool inherited = ReleaseSemaphore(foreign, 1, &count) && count == 3;
    Print(std::string(Kind(in)) + " " + Kind(GetStdHandle(STD_OUTPUT_HANDLE)) + " read " +
          std::to_string(read ? got : 0) + " " + (inherited ? "inherited" : "not-inherited") +
          "\n");
    return 7;
  }
  if (mode == "spawn" || mode == "orphan") {
    std::wstring line = L"\"" + std::wstring(argv[0]) + L"\" sleep";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                        &pi)) {
      return 3;
    }
    if (mode == "orphan") {
      Print(std::to_string(pi.dwProcessId) + " " + std::to_string(GetCurrentProcessId()) + "\n");
      return 0;
    }
    Print(std::to_string(pi.dwProcessId) + "\n");
    Sleep(INFINITE);
  }
  if (mode == "empty") {
    Print("");
    // The reader is waiting by now: the empty write completes its read.
    Sleep(300);
    Print("after\n");
    return 0;
  }
  if (mode == "job") {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    if (!QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits, nullptr)) {
      Print("error " + std::to_string(GetLastError()) + "\n");
      return 0;
    }
    char text[32];
    std::snprintf(text, sizeof text, "limits %lx\n", limits.BasicLimitInformation.LimitFlags);
    Print(text);
    return 0;
  }
  if (mode == "error-mode") {
    char text[32];
    std::snprintf(text, sizeof text, "mode %x\n", GetErrorMode());
    Print(text);
    return 0;
  }
  if (mode == "output-acl") {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD code =
        GetSecurityInfo(GetStdHandle(STD_OUTPUT_HANDLE), SE_KERNEL_OBJECT,
                        DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd);
    if (code != ERROR_SUCCESS) {
      Print("error " + std::to_string(code) + "\n");
      return 0;
    }
    std::string text = "entries " + std::to_string(dacl != nullptr ? dacl->AceCount : -1);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    if (control & SE_DACL_PROTECTED) text += " protected";
    void* ace = nullptr;
    HANDLE token = nullptr;
    alignas(TOKEN_USER) char user[256];
    DWORD size = sizeof user;
    if (dacl != nullptr && dacl->AceCount == 1 && GetAce(dacl, 0, &ace) &&
        static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE &&
        OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) &&
        GetTokenInformation(token, TokenUser, user, size, &size) &&
        EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart,
                 reinterpret_cast<TOKEN_USER*>(user)->User.Sid)) {
      text += " mine";
    }
    Print(text + "\n");
    return 0;
  }
  if (mode == "in-job") {
    HANDLE outer = CreateJobObjectW(nullptr, nullptr);
    if (outer == nullptr || !AssignProcessToJobObject(outer, GetCurrentProcess())) return 3;
    HANDLE probe = CreateJobObjectW(nullptr, nullptr);
    const bool nesting = probe != nullptr && AssignProcessToJobObject(probe, GetCurrentProcess());
    auto [started, start_err] =
        platform::StartProcess({.program = Narrow(argv[0]), .args = {"job"}, .env = {"A=1"}});
    if (start_err) return 3;
    char buffer[256];
    while (started.output->Read(buffer).value > 0) {
    }
    started.process->Wait();
    Print(std::string(nesting ? "nesting" : "no nesting") + "\n" + started.warning + "\n");
    return 0;
  }
  if (mode == "sleep") Sleep(INFINITE);
  return 2;
}
