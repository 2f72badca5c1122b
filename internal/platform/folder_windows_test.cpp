// The Windows removal of the editor's folder while another program holds what is in it.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/folder.h"
#include "platform/process.h"
#include "platform/win32.h"

namespace platform {
namespace {

bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

TEST(TempFolderWindowsTest, RemoveTreeTakesTheProgramFirstAndWaitsForWhatIsHeld) {
  // A scanner holds a file in a subfolder: the program at the top must be gone while the
  // removal still waits there, and the wait must outlast a hold of seconds.
  constexpr auto kHold = std::chrono::milliseconds(2000);
  auto [folder, err] = MakeTempFolder("vk7r-test-");
  ASSERT_FALSE(err) << err.Text();
  const std::wstring root = win32::Widen(folder);
  const std::wstring program = root + L"\\editor.exe";
  const std::byte bytes[] = {std::byte{'M'}, std::byte{'Z'}};
  ASSERT_FALSE(WriteNewFile(win32::Narrow(program), bytes));
  // Named to come after the program in a listing that is in name order, as on NTFS: the walk
  // visits a listing from its end, so only the files-first order takes the program first.
  ASSERT_TRUE(CreateDirectoryW((root + L"\\z").c_str(), nullptr));
  ASSERT_FALSE(WriteNewFile(JoinPath(folder, "z\\held.txt"), bytes));
  win32::Handle held(CreateFileW((root + L"\\z\\held.txt").c_str(), GENERIC_READ, 0, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(held);

  std::atomic<bool> removing = true;
  std::atomic<bool> program_went_first = false;
  std::thread holder([&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Exists(program) && removing && std::chrono::steady_clock::now() < give_up) Sleep(10);
    program_went_first = !Exists(program) && removing;
    std::this_thread::sleep_for(kHold);
    held.reset();
  });
  const Error removal_err = RemoveTree(folder);
  removing = false;
  holder.join();
  EXPECT_TRUE(program_went_first) << "the removal waited on the subfolder with the program there";
  EXPECT_FALSE(removal_err) << "a file held for " << kHold.count() << " ms: " << removal_err.Text();
  EXPECT_FALSE(Exists(root)) << "the folder is gone";
  if (Exists(root)) RemoveTree(folder);
}

}  // namespace
}  // namespace platform
