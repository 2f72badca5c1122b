// Workers at a process limit, where no thread can be made (POSIX: a user of its own, whose
// process limit its one process already reaches).
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "localweb/workers.h"

namespace localweb::internal {
namespace {

using namespace std::chrono_literals;

TEST(WorkersLimitTest, AJobWithNoThreadIsRefusedAndNeverRuns) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become a user of its own";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const uid_t user = 40000 + static_cast<uid_t>(getpid() % 20000);
    const rlimit one{1, 1};
    if (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0 ||
        setrlimit(RLIMIT_NPROC, &one) != 0) {
      _exit(2);
    }
    std::atomic<bool> ran = false;
    Workers workers;
    if (workers.Run([&ran] { ran = true; })) _exit(3);
    std::this_thread::sleep_for(100ms);
    _exit(ran ? 4 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "2: no user of its own; 3: Run said the job runs; 4: the refused job ran";
}

}  // namespace
}  // namespace localweb::internal
