// Splitting the wide command line as the C runtime does for argv.
#include <gtest/gtest.h>

#include "platform/command_line.h"
#include "platform/win32.h"

namespace platform::win32 {
namespace {

TEST(CommandLineWindowsTest, SplitLikeTheCRuntime) {
  struct Case {
    const wchar_t* line;
    std::vector<std::wstring> want;
  };
  // Backslashes are special only in front of a quote: there each pair gives one, and an odd one
  // left over makes the quote literal. So three before a quote give one backslash and a literal
  // quote, while four give two and a quote that opens a group. A doubled quote inside a group
  // gives one quote and leaves the group open, which is why the rest of that line stays one
  // argument.
  const Case cases[] = {
      {LR"(x.exe "a b c" d e)", {L"x.exe", L"a b c", L"d", L"e"}},
      {LR"(x.exe "ab\"c" "\\" d)", {L"x.exe", L"ab\"c", L"\\", L"d"}},
      {LR"(x.exe a\\\b d"e f"g h)", {L"x.exe", LR"(a\\\b)", L"de fg", L"h"}},
      {LR"(x.exe a\\\"b c d)", {L"x.exe", LR"(a\"b)", L"c", L"d"}},
      {LR"(x.exe a\\\\"b c" d e)", {L"x.exe", LR"(a\\b c)", L"d", L"e"}},
      {LR"(x.exe a"b"" c d)", {L"x.exe", L"ab\" c d"}},
      {LR"(x.exe -backups "C:\Резервные копии\\")",
       {L"x.exe", L"-backups", L"C:\\Резервные копии\\"}},
      {L"x.exe a \"\" b", {L"x.exe", L"a", L"", L"b"}},
      {L"x.exe  a\tb \t", {L"x.exe", L"a", L"b"}},
      {L"x.exe \"a b", {L"x.exe", L"a b"}},
      {L"x.exe", {L"x.exe"}},
      // The program's name is a path: its backslashes are plain, its quotes only group.
      {LR"("C:\Program Files\vk7r\\" -listen x)",
       {L"C:\\Program Files\\vk7r\\\\", L"-listen", L"x"}},
      {LR"(C:\dir\x.exe "a")", {L"C:\\dir\\x.exe", L"a"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SplitCommandLine(c.line), c.want) << Narrow(c.line);
  }
}

TEST(CommandLineWindowsTest, QuotedArgumentsSplitBackAsGiven) {
  // The path with a space needs quotes, so its last backslash must be doubled; otherwise it would
  // escape the closing quote and the next argument would run into this one.
  const std::vector<std::wstring> args = {
      L"plain",      L"",          L"two words",         L"tab\there",
      L"say \"hi\"", L"C:\\dir\\", L"C:\\Backups dir\\", LR"(a\\b\"c)",
      L"\\\"",       L"папка"};
  std::wstring line = L"x.exe";
  for (const std::wstring& arg : args) {
    line.push_back(L' ');
    AppendQuoted(line, arg);
  }
  std::vector<std::wstring> want = {L"x.exe"};
  want.insert(want.end(), args.begin(), args.end());
  EXPECT_EQ(SplitCommandLine(line), want) << Narrow(line);
}

TEST(CommandLineWindowsTest, WideEnvironment) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"VK7R_TEST_ВАР", L"значение"));
  ASSERT_TRUE(SetEnvironmentVariableW(L"VK7R_TEST_EMPTY", L""));
  const std::string long_value(5000, 'x');
  ASSERT_TRUE(SetEnvironmentVariableW(L"VK7R_TEST_LONG", Widen(long_value).c_str()));
  EXPECT_EQ(Getenv("VK7R_TEST_ВАР"), "значение");
  EXPECT_EQ(Getenv("vk7r_test_long"), long_value) << "names in any letter case";
  // GetEnvironmentVariableW returns 0 both for an empty value and for a missing name; the two must
  // still come back apart, as an empty string here and nullopt below.
  EXPECT_EQ(Getenv("VK7R_TEST_EMPTY"), "");
  EXPECT_EQ(Getenv("VK7R_TEST_NOT_SET"), std::nullopt);
}

}  // namespace
}  // namespace platform::win32
