// The Windows process facility, against a helper program that reports what it was given.
#include <windows.h>
// windows.h first: aclapi.h needs its types.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <winioctl.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "platform/folder.h"
#include "platform/process.h"
#include "platform/test_support.h"
#include "platform/test_support_windows.h"
#include "platform/win32.h"

namespace platform {
namespace {

using testing::ReadAll;
using testing::UnderWine;

std::string ReadLine(OutputPipe& out) {
  std::string line;
  char c;
  while (out.Read({&c, 1}).value == 1 && c != '\n') line += c;
  return line;
}

// The helper sits beside this test program.
std::string HelperPath() {
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  return win32::Narrow(std::filesystem::path(std::wstring(self, n))
                           .replace_filename(L"process_test_helper.exe")
                           .wstring());
}

StartedProcess Helper(std::vector<std::string> args, std::vector<std::string> env = {"A=1"}) {
  auto [started, err] =
      StartProcess({.program = HelperPath(), .args = std::move(args), .env = std::move(env)});
  EXPECT_FALSE(err) << err.Text();
  return std::move(started);
}

TEST(ProcessWindowsTest, ExactEnvironmentInOrder) {
  StartedProcess p = Helper({"env"}, {"Z=last?", "b=x=y", "A=1", "Ü=ключ"});
  // Wine appends variables of its own; Windows adds nothing.
  EXPECT_TRUE(ReadAll(*p.output).starts_with("Z=last?\nb=x=y\nA=1\nÜ=ключ\n"));
  EXPECT_EQ(p.process->Wait().value, 0);
}

TEST(ProcessWindowsTest, ArgumentsArriveAsGiven) {
  const std::vector<std::string> args = {"--backups",  "C:\\Backups dir\\", "",
                                         "say \"hi\"", "a\\\\b\\\"c",       "папка"};
  std::vector<std::string> all = {"args"};
  all.insert(all.end(), args.begin(), args.end());
  StartedProcess p = Helper(all);
  std::string want;
  for (const std::string& a : args) want += a + "\n";
  EXPECT_EQ(ReadAll(*p.output), want);
  EXPECT_EQ(p.process->Wait().value, 0);
}

TEST(ProcessWindowsTest, ArgumentsAndVariablesReadWideAreUtf8) {
  // The helper has no manifest asking for the UTF-8 code page, as no program has one before
  // Windows 10 1903: its narrow argv and getenv would lose these letters.
  StartedProcess p = Helper({"utf8", "C:\\Резервные копии", "Ü"}, {"A=1", "V=ключ"});
  EXPECT_EQ(ReadAll(*p.output), "C:\\Резервные копии\nÜ\nключ\n");
  EXPECT_EQ(p.process->Wait().value, 0);
}

TEST(ProcessWindowsTest, StreamsHandlesAndStatus) {
  // An inheritable handle of ours that the child must not get: only its three standard
  // streams pass.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  win32::Handle semaphore(CreateSemaphoreW(&sa, 3, 7, nullptr));
  ASSERT_TRUE(semaphore);
  StartedProcess p =
      Helper({"streams", std::to_string(reinterpret_cast<std::uintptr_t>(semaphore.get()))});
  EXPECT_EQ(ReadAll(*p.output), "char pipe read 0 not-inherited\n");
  auto [status, err] = p.process->Wait();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(status, 7);
  EXPECT_FALSE(p.process->Kill()) << "killing a reaped process does nothing";
}

TEST(ProcessWindowsTest, KillEndsWhatTheProcessStarted) {
  StartedProcess p = Helper({"spawn"});
  const DWORD grandchild = static_cast<DWORD>(std::stoul(ReadLine(*p.output)));
  win32::Handle g(OpenProcess(SYNCHRONIZE, FALSE, grandchild));
  ASSERT_TRUE(g);
  EXPECT_FALSE(p.process->Kill());
  EXPECT_NE(p.process->Wait().value, 0);
  // The grandchild held the pipe too: the output ends only once it is gone as well.
  EXPECT_EQ(ReadAll(*p.output), "");
  EXPECT_EQ(WaitForSingleObject(g.get(), 5000), WAIT_OBJECT_0);
}

TEST(ProcessWindowsTest, KillLeavesWhatAProcessThatEndedLeftRunning) {
  StartedProcess p = Helper({"orphan"});
  std::size_t end = 0;
  const std::string line = ReadLine(*p.output);
  const DWORD orphan = static_cast<DWORD>(std::stoul(line, &end));
  const DWORD self = static_cast<DWORD>(std::stoul(line.substr(end)));
  win32::Handle o(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, orphan));
  ASSERT_TRUE(o);
  // Ended on its own, and not yet waited for: an interrupt may come just then.
  win32::Handle h(OpenProcess(SYNCHRONIZE, FALSE, self));
  ASSERT_TRUE(h);
  ASSERT_EQ(WaitForSingleObject(h.get(), 5000), WAIT_OBJECT_0);
  EXPECT_FALSE(p.process->Kill());
  EXPECT_EQ(WaitForSingleObject(o.get(), 500), WAIT_TIMEOUT) << "what it left running was ended";
  EXPECT_EQ(p.process->Wait().value, 0) << "its own status";
  TerminateProcess(o.get(), 1);
}

TEST(ProcessWindowsTest, StopWaitingEndsTheReadThatAnOrphanKeepsOpen) {
  StartedProcess p = Helper({"orphan"});
  EXPECT_EQ(p.process->Wait().value, 0);
  // The child has ended; its child still holds the pipe, so this read would wait for ever.
  std::thread stopper([&] {
    Sleep(200);
    p.output->StopWaiting();
  });
  const std::string text = ReadAll(*p.output);
  stopper.join();
  ASSERT_FALSE(text.empty()) << "the output already in the pipe is still read";
  char c;
  EXPECT_EQ(p.output->Read({&c, 1}).value, 0u) << "and later reads never wait";
  win32::Handle orphan(OpenProcess(PROCESS_TERMINATE, FALSE, std::stoul(text)));
  ASSERT_TRUE(orphan);
  TerminateProcess(orphan.get(), 1);
}

TEST(ProcessWindowsTest, AnEmptyWriteIsNotTheEnd) {
  if (UnderWine())
    std::printf("note: Wine passes no empty write to the reader; shown on Windows\n");
  StartedProcess p = Helper({"empty"});
  EXPECT_EQ(ReadAll(*p.output), "after\n");
  EXPECT_EQ(p.process->Wait().value, 0);
}

TEST(ProcessWindowsTest, WaitLetsGoOfTheProcess) {
  // The helper as a program of its own folder, as the editor runs.
  auto [folder, err] = MakeTempFolder("vk7r-test-");
  ASSERT_FALSE(err) << err.Text();
  const std::string program = JoinPath(folder, "editor.exe");
  ASSERT_TRUE(CopyFileW(win32::Widen(HelperPath()).c_str(), win32::Widen(program).c_str(), TRUE));
  const auto handles = [] {
    DWORD n = 0;
    GetProcessHandleCount(GetCurrentProcess(), &n);
    return n;
  };
  if (UnderWine()) {
    std::printf(
        "note: Wine counts no handles and lets a program's file go while it is held; "
        "shown on Windows\n");
  }
  const DWORD before = handles();
  {
    auto [p, start_err] = StartProcess({.program = program, .args = {"args"}, .env = {"A=1"}});
    ASSERT_FALSE(start_err) << start_err.Text();
    p.output.reset();
    EXPECT_EQ(p.process->Wait().value, 0);
    EXPECT_EQ(handles(), before) << "a handle to the ended process is still open";
    // Windows keeps the program file of a process locked while a handle to it is open.
    EXPECT_FALSE(RemoveTree(folder));
  }
  EXPECT_EQ(GetFileAttributesW(win32::Widen(folder).c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(ProcessWindowsTest, StartWaitsForAProgramFileThatIsHeld) {
  auto [folder, err] = MakeTempFolder("vk7r-test-");
  ASSERT_FALSE(err) << err.Text();
  const std::string program = JoinPath(folder, "editor.exe");
  ASSERT_TRUE(CopyFileW(win32::Widen(HelperPath()).c_str(), win32::Widen(program).c_str(), TRUE));
  struct Case {
    const char* name;
    int hold_ms;  // how long a virus scanner holds the new file; 0: for good
  };
  const Case cases[] = {
      {"a moment", 300},
      {"a cloud look-up of seconds", 2500},
      {"for good", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Open without sharing, as a scanner reads it.
    win32::Handle held(CreateFileW(win32::Widen(program).c_str(), GENERIC_READ, 0, nullptr,
                                   OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held);
    std::thread release([&] {
      if (c.hold_ms == 0) return;
      Sleep(c.hold_ms);
      held.reset();
    });
    auto [p, start_err] = StartProcess({.program = program, .args = {"args"}, .env = {"A=1"}});
    release.join();
    if (c.hold_ms == 0) {
      EXPECT_TRUE(start_err.Is(std::errc::text_file_busy)) << start_err.Text();
      continue;
    }
    EXPECT_FALSE(start_err) << start_err.Text();
    if (!start_err) {
      EXPECT_EQ(p.process->Wait().value, 0);
    }
  }
  EXPECT_FALSE(RemoveTree(folder));
}

TEST(ProcessWindowsTest, TheJobEndsACrashAndOutlivesUs) {
  StartedProcess p = Helper({"job"});
  const std::string text = ReadAll(*p.output);
  EXPECT_EQ(p.process->Wait().value, 0);
  ASSERT_TRUE(text.starts_with("limits ")) << text;
  const DWORD limits = std::stoul(text.substr(7), nullptr, 16);
  if (UnderWine() && limits == 0) {
    std::printf("note: Wine reports no limits for a job; they are not checked here\n");
    return;
  }
  EXPECT_TRUE(limits & JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION) << text;
  EXPECT_FALSE(limits & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) << text;
  EXPECT_FALSE(limits & JOB_OBJECT_LIMIT_BREAKAWAY_OK) << text;
}

TEST(ProcessWindowsTest, AStartOutsideAJobOfItsOwnSaysSo) {
  // Started inside a job that allows no breakaway: where jobs do not nest (Windows 7), the
  // child cannot have a job of its own.
  StartedProcess p = Helper({"in-job"});
  const std::string text = ReadAll(*p.output);
  EXPECT_EQ(p.process->Wait().value, 0);
  if (text.starts_with("nesting\n")) {
    EXPECT_EQ(text, "nesting\n\n") << "no warning when the child has its job";
    std::printf("note: jobs nest here; the warning for a child without one is not shown\n");
    return;
  }
  ASSERT_TRUE(text.starts_with("no nesting\n")) << text;
  const std::string warning = text.substr(11);
  EXPECT_TRUE(warning.starts_with("the editor runs outside a job of its own: ")) << warning;
  EXPECT_GT(warning.size(), 44u) << "the cause is named";
  EXPECT_EQ(warning.find('\n'), warning.size() - 1) << "one line: " << warning;
}

TEST(ProcessWindowsTest, HardErrorsEndTheChildWithoutADialog) {
  const UINT before = GetErrorMode();
  StartedProcess p = Helper({"error-mode"});
  const std::string text = ReadAll(*p.output);
  EXPECT_EQ(p.process->Wait().value, 0);
  ASSERT_TRUE(text.starts_with("mode ")) << text;
  const UINT mode = std::stoul(text.substr(5), nullptr, 16);
  EXPECT_EQ(GetErrorMode(), before) << "our own error mode is as it was";
  if (UnderWine() && mode == 0) {
    std::printf("note: Wine passes no error mode on to a child; shown on Windows\n");
    return;
  }
  EXPECT_EQ(mode & (SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX),
            static_cast<UINT>(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX))
      << text;
}

TEST(ProcessWindowsTest, OnlyTheUserMayOpenTheOutputPipe) {
  StartedProcess p = Helper({"output-acl"});
  EXPECT_EQ(ReadAll(*p.output), "entries 1 protected mine\n");
  EXPECT_EQ(p.process->Wait().value, 0);
}

TEST(ProcessWindowsTest, StartFailureIsTheSystemError) {
  auto [started, err] =
      StartProcess({.program = "C:\\nonexistent\\editor.exe", .args = {}, .env = {}});
  EXPECT_TRUE(err);
  EXPECT_EQ(started.process, nullptr);
}

TEST(TempFolderWindowsTest, PrivateFreshFolderAndNewFile) {
  auto [folder, err] = MakeTempFolder("vk7r-config-");
  ASSERT_FALSE(err) << err.Text();
  const std::filesystem::path path(win32::Widen(folder));
  EXPECT_TRUE(path.filename().string().starts_with("vk7r-config-")) << folder;
  auto [other, other_err] = MakeTempFolder("vk7r-config-");
  ASSERT_FALSE(other_err);
  EXPECT_NE(folder, other);
  RemoveTree(other);

  if (UnderWine()) {
    std::printf(
        "note: Wine does not keep the access list set on a folder; it is not checked here\n");
  } else {
    testing::ExpectOnlyCurrentUser(path.wstring());
  }

  const std::string file = JoinPath(folder, "editor.exe");
  const std::byte bytes[] = {std::byte{'M'}, std::byte{'Z'}};
  EXPECT_FALSE(WriteNewFile(file, bytes));
  EXPECT_TRUE(WriteNewFile(file, bytes)) << "an existing file is never overwritten";
  EXPECT_EQ(std::filesystem::file_size(std::filesystem::path(win32::Widen(file))), 2u);
  EXPECT_FALSE(RemoveTree(folder));
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Makes the folder `link` a junction to the folder `target`: the link to a folder that any
// user may make. False where the file system cannot.
bool MakeJunction(const std::wstring& link, const std::wstring& target) {
  if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
  win32::Handle h(CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return false;
  // The mount point layout of a reparse buffer: the target in the system's form and as shown.
  const std::wstring substitute = L"\\??\\" + target;
  struct {
    DWORD tag;
    WORD data_length;
    WORD reserved;
    WORD substitute_offset, substitute_length, print_offset, print_length;
    wchar_t paths[MAX_PATH * 2 + 8];
  } buffer{};
  const WORD substitute_bytes = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  const WORD print_bytes = static_cast<WORD>(target.size() * sizeof(wchar_t));
  buffer.tag = IO_REPARSE_TAG_MOUNT_POINT;
  buffer.substitute_length = substitute_bytes;
  buffer.print_offset = substitute_bytes + sizeof(wchar_t);
  buffer.print_length = print_bytes;
  std::copy(substitute.begin(), substitute.end(), buffer.paths);
  std::copy(target.begin(), target.end(), buffer.paths + substitute.size() + 1);
  buffer.data_length =
      static_cast<WORD>(4 * sizeof(WORD) + substitute_bytes + print_bytes + 2 * sizeof(wchar_t));
  DWORD returned = 0;
  return DeviceIoControl(h.get(), FSCTL_SET_REPARSE_POINT, &buffer, 8 + buffer.data_length, nullptr,
                         0, &returned, nullptr);
}

TEST(TempFolderWindowsTest, RemoveTreeTakesOnlyWhatIsInside) {
  auto [folder, err] = MakeTempFolder("vk7r-test-");
  ASSERT_FALSE(err) << err.Text();
  auto [outside, outside_err] = MakeTempFolder("vk7r-test-");
  ASSERT_FALSE(outside_err) << outside_err.Text();
  const std::byte bytes[] = {std::byte{'x'}};
  const std::string kept = JoinPath(outside, "kept.txt");
  ASSERT_FALSE(WriteNewFile(kept, bytes));

  const std::wstring root = win32::Widen(folder);
  ASSERT_TRUE(CreateDirectoryW((root + L"\\a").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW((root + L"\\a\\b").c_str(), nullptr));
  ASSERT_FALSE(WriteNewFile(JoinPath(folder, "a\\b\\deep.txt"), bytes));
  ASSERT_FALSE(WriteNewFile(JoinPath(folder, "read-only.txt"), bytes));
  ASSERT_TRUE(SetFileAttributesW((root + L"\\read-only.txt").c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(CreateDirectoryW((root + L"\\read-only folder").c_str(), nullptr));
  ASSERT_FALSE(WriteNewFile(JoinPath(folder, "read-only folder\\inside.txt"), bytes));
  ASSERT_TRUE(SetFileAttributesW((root + L"\\read-only folder").c_str(), FILE_ATTRIBUTE_READONLY));
  const bool junction = MakeJunction(root + L"\\link", win32::Widen(outside));
  if (!junction) {
    ASSERT_TRUE(UnderWine()) << "no junction made: " << GetLastError();
    std::printf("note: Wine makes no junction here; removal next to one is not checked\n");
  }

  EXPECT_FALSE(RemoveTree(folder));
  EXPECT_EQ(GetFileAttributesW(root.c_str()), INVALID_FILE_ATTRIBUTES) << "the folder is gone";
  EXPECT_NE(GetFileAttributesW(win32::Widen(kept).c_str()), INVALID_FILE_ATTRIBUTES)
      << "the junction's target was emptied";
  EXPECT_FALSE(RemoveTree(outside));
}

// Sets TMP and TEMP for as long as it lives, then puts back what was there.
class TempVariables {
 public:
  explicit TempVariables(const std::wstring& value) {
    for (int i = 0; i < 2; ++i) {
      wchar_t old[32768];
      const DWORD n = GetEnvironmentVariableW(kNames[i], old, 32768);
      if (n > 0 && n < 32768) saved_[i] = std::wstring(old, n);
      SetEnvironmentVariableW(kNames[i], value.c_str());
    }
  }
  ~TempVariables() {
    for (int i = 0; i < 2; ++i) {
      SetEnvironmentVariableW(kNames[i], saved_[i] ? saved_[i]->c_str() : nullptr);
    }
  }

 private:
  static constexpr const wchar_t* kNames[2] = {L"TMP", L"TEMP"};
  std::optional<std::wstring> saved_[2];
};

// Makes folders below `path` until its path has at least `length` characters.
std::wstring LongFolder(std::wstring path, std::size_t length) {
  while (path.size() < length) {
    path += L'\\';
    path.append(std::clamp<std::size_t>(length - path.size(), 1, 100), L'd');
    const std::wstring extended = win32::ExtendedPath(path).value;
    if (!CreateDirectoryW(extended.c_str(), nullptr)) ADD_FAILURE() << GetLastError();
  }
  return path;
}

TEST(TempFolderWindowsTest, LongTemporaryFolders) {
  auto [base, base_err] = MakeTempFolder("vk7r-test-");
  ASSERT_FALSE(base_err) << base_err.Text();
  std::ifstream in(std::filesystem::path(win32::Widen(HelperPath())), std::ios::binary);
  const std::string helper{std::istreambuf_iterator<char>(in), {}};
  ASSERT_FALSE(helper.empty());
  struct Case {
    const char* name;
    std::size_t length;  // of TMP and TEMP
    // GetTempPathW gives at most MAX_PATH + 1 characters: a longer TMP or TEMP is passed over
    // for the next place it looks (USERPROFILE, then the Windows folder).
    bool taken;
  };
  const Case cases[] = {
      // Too long for the folder and its program in the ordinary form, short enough for TEMP.
      {"between 220 and 260", 230, true},
      {"longer than MAX_PATH", 300, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(CreateDirectoryW(win32::Widen(JoinPath(base, c.name)).c_str(), nullptr));
    const std::wstring temp = LongFolder(win32::Widen(JoinPath(base, c.name)), c.length);
    Result<std::string> folder;
    {
      TempVariables variables(temp);
      folder = MakeTempFolder("vk7r-config-");
    }
    if (folder.err) {
      EXPECT_NE(folder.err.Kind().value(), 0) << "a failure without a cause: " << folder.err.Text();
      if (UnderWine() && !c.taken) {
        std::printf(
            "note: Wine's GetTempPathW fails on a TMP longer than MAX_PATH instead of passing it "
            "over (%s); shown on Windows\n",
            folder.err.Text().c_str());
      } else {
        ADD_FAILURE() << folder.err.Text();
      }
      continue;
    }
    const std::wstring made = win32::Widen(folder.value);
    if (c.taken) {
      EXPECT_TRUE(made.starts_with(temp)) << folder.value;
    } else {
      EXPECT_FALSE(made.starts_with(temp)) << folder.value;
      const std::size_t parent = made.find_last_of(L'\\');
      EXPECT_LE(parent + 1, std::size_t{MAX_PATH + 1}) << folder.value;
    }
    const std::string program = JoinPath(folder.value, "editor.exe");
    ASSERT_FALSE(WriteNewFile(program, std::as_bytes(std::span(helper))));
    auto [p, start_err] = StartProcess({.program = program, .args = {"args", "long"}, .env = {}});
    if (start_err) {
      // Windows starts no program by a path of MAX_PATH characters or more; a volume without
      // short names gives no shorter one. The short path comes in the \\?\ form, four
      // characters longer than the ordinary one that the start is given.
      constexpr DWORD kRoom = MAX_PATH + 4;
      wchar_t shorter[kRoom];
      const DWORD n = GetShortPathNameW(win32::ExtendedPath(win32::Widen(program)).value.c_str(),
                                        shorter, kRoom);
      const bool short_name = n != 0 && n < kRoom;
      if (UnderWine() && win32::Widen(program).size() >= MAX_PATH) {
        // Wine's own start turns the path it is given back into its long form, in a buffer of
        // MAX_PATH characters whose overflow it does not check.
        std::printf(
            "note: Wine starts no program whose long path has MAX_PATH characters or more, "
            "whatever path it is given (%s); shown on Windows\n",
            start_err.Text().c_str());
      } else if (!short_name) {
        std::printf("note: no short path to start the program by here (%s)\n",
                    start_err.Text().c_str());
      } else {
        ADD_FAILURE() << "a short path of " << n - 4 << " characters exists: " << start_err.Text();
      }
    } else {
      EXPECT_EQ(ReadAll(*p.output), "long\n");
      EXPECT_EQ(p.process->Wait().value, 0);
    }
    EXPECT_FALSE(RemoveTree(folder.value));
    EXPECT_EQ(GetFileAttributesW(win32::ExtendedPath(win32::Widen(folder.value)).value.c_str()),
              INVALID_FILE_ATTRIBUTES)
        << "the folder is gone";
  }
  EXPECT_FALSE(RemoveTree(base));
}

struct RemoveRun {
  std::string folder;
  Error err;
};

// Runs RemoveTree on what is left of this thread's stack after all but 48 KB of it is taken
// (where the system says how much there is: Windows 8 and later, and Wine). Returns 0; a stack
// overflow ends the thread with its exception code instead.
DWORD WINAPI RemoveOnLittleStack(void* arg) {
  constexpr std::uintptr_t kLeft = 48 * 1024;
  using Limits = void(WINAPI*)(PULONG_PTR, PULONG_PTR);
  const auto limits = reinterpret_cast<Limits>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetCurrentThreadStackLimits")));
  ULONG_PTR low = 0, high = 0;
  if (limits != nullptr) {
    limits(&low, &high);
  } else {
    std::printf(
        "note: this Windows does not say how much stack a thread has (before Windows 8); the "
        "walk runs on the whole stack\n");
  }
  volatile char here = 0;
  const auto at = reinterpret_cast<std::uintptr_t>(&here);
  const std::size_t taken = low != 0 && at - low > kLeft ? at - low - kLeft : 0;
  // The allocation probes each page on its way down, so the stack is committed to there.
  volatile char* pad = static_cast<volatile char*>(__builtin_alloca(taken + 1));
  auto* run = static_cast<RemoveRun*>(arg);
  run->err = RemoveTree(run->folder);
  pad[0] = 0;  // in use until the walk is over
  return 0;
}

TEST(TempFolderWindowsTest, RemoveTreeWalksADeepTreeOnLittleStack) {
  auto [folder, err] = MakeTempFolder("vk7r-test-");
  ASSERT_FALSE(err) << err.Text();
  // Deep enough to overflow what is left of the stack below with a frame a level, and few
  // enough for Wine, which takes a while to make each deep folder.
  constexpr int kDepth = 150;
  std::wstring path = win32::ExtendedPath(win32::Widen(folder)).value;
  for (int i = 0; i < kDepth; ++i) {
    path += L"\\d";
    ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr)) << i << ": " << GetLastError();
  }
  const std::byte bytes[] = {std::byte{'x'}};
  ASSERT_FALSE(WriteNewFile(win32::Narrow(win32::OrdinaryPath(path + L"\\deep.txt")), bytes));
  RemoveRun run{folder, {}};
  win32::Handle thread(CreateThread(nullptr, 0, RemoveOnLittleStack, &run, 0, nullptr));
  ASSERT_TRUE(thread);
  WaitForSingleObject(thread.get(), INFINITE);
  DWORD exit_code = 0;
  GetExitCodeThread(thread.get(), &exit_code);
  EXPECT_EQ(exit_code, 0u) << "the walk did not finish";
  EXPECT_FALSE(run.err) << run.err.Text();
  EXPECT_EQ(GetFileAttributesW(win32::Widen(folder).c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
}  // namespace platform
