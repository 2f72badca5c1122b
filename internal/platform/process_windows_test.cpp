// The Windows process facility, against a helper program that reports what it was given.
#include <windows.h>
// windows.h first: aclapi.h needs its types.
#include <aclapi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/process.h"
#include "platform/win32.h"

namespace platform {
namespace {

std::string ReadAll(OutputPipe& out) {
  std::string text;
  char buffer[256];
  for (;;) {
    auto [n, err] = out.Read(buffer);
    if (err || n == 0) return text;
    text.append(buffer, n);
  }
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
      StartProcess({.program = HelperPath(), .args = std::move(args), .env = env});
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

TEST(ProcessWindowsTest, StreamsHandlesAndStatus) {
  // An inheritable handle of ours that the child must not get: only its three standard
  // streams pass.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  win32::Handle event(CreateEventW(&sa, TRUE, TRUE, nullptr));
  ASSERT_TRUE(event);
  StartedProcess p =
      Helper({"streams", std::to_string(reinterpret_cast<std::uintptr_t>(event.get()))});
  EXPECT_EQ(ReadAll(*p.output), "char pipe read 0 not-inherited\n");
  auto [status, err] = p.process->Wait();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(status, 7);
  EXPECT_FALSE(p.process->Kill()) << "killing a reaped process does nothing";
}

TEST(ProcessWindowsTest, KillEndsWhatTheProcessStarted) {
  StartedProcess p = Helper({"spawn"});
  std::string line;
  char c;
  while (p.output->Read({&c, 1}).value == 1 && c != '\n') line += c;
  const DWORD grandchild = static_cast<DWORD>(std::stoul(line));
  win32::Handle g(OpenProcess(SYNCHRONIZE, FALSE, grandchild));
  ASSERT_TRUE(g);
  EXPECT_FALSE(p.process->Kill());
  EXPECT_NE(p.process->Wait().value, 0);
  // The grandchild held the pipe too: the output ends only once it is gone as well.
  EXPECT_EQ(ReadAll(*p.output), "");
  EXPECT_EQ(WaitForSingleObject(g.get(), 5000), WAIT_OBJECT_0);
}

TEST(ProcessWindowsTest, StartFailureIsTheSystemError) {
  auto [started, err] =
      StartProcess({.program = "C:\\nonexistent\\editor.exe", .args = {}, .env = {}});
  EXPECT_TRUE(err);
  EXPECT_EQ(started.process, nullptr);
}

// One entry, for the current user, and nothing inherited from the parent folder.
void ExpectOnlyCurrentUser(const std::filesystem::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, &dacl, nullptr, &sd),
            ERROR_SUCCESS);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  ASSERT_NE(dacl, nullptr);
  EXPECT_EQ(dacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, &ace));
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  alignas(TOKEN_USER) char user[256];
  DWORD size = sizeof user;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, size, &size));
  CloseHandle(token);
  EXPECT_TRUE(EqualSid(&allowed->SidStart, reinterpret_cast<TOKEN_USER*>(user)->User.Sid));
  LocalFree(sd);
}

bool UnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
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
    std::printf("note: Wine does not keep the access list set on a folder; it is not checked here\n");
  } else {
    ExpectOnlyCurrentUser(path);
  }

  const std::string file = JoinPath(folder, "editor.exe");
  const std::byte bytes[] = {std::byte{'M'}, std::byte{'Z'}};
  EXPECT_FALSE(WriteNewFile(file, bytes));
  EXPECT_TRUE(WriteNewFile(file, bytes)) << "an existing file is never overwritten";
  EXPECT_EQ(std::filesystem::file_size(std::filesystem::path(win32::Widen(file))), 2u);
  EXPECT_FALSE(RemoveTree(folder));
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace platform
