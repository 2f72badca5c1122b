// vk7r-bench-removal: how long the removal of an editor's folder takes, for the trees an
// editor can leave: a deep chain of folders, and a wide tree of many files.
//
//   vk7r-bench-removal [FOLDER]
//
// Builds each tree in a fresh folder under FOLDER (default: TMPDIR, else /tmp), removes it
// with platform::RemoveTree, and prints one line a tree: what it held, the time to remove it,
// and the entries removed a second. Building the trees is not timed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/folder.h"
#include "platform/test_support_posix.h"

namespace {

// `folders` folders of `files` empty files each in `root`.
void MakeWide(const std::string& root, int folders, int files) {
  for (int i = 0; i < folders; ++i) {
    const std::string folder = root + "/" + std::to_string(i);
    mkdir(folder.c_str(), 0700);
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int j = 0; j < files; ++j) {
      close(openat(fd, std::to_string(j).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    }
    close(fd);
  }
}

template <class Make>
void Measure(const std::string& base, const char* what, Make make) {
  std::string root = base + "/vk7r-bench-removal-XXXXXX";
  if (mkdtemp(root.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  make(root);
  platform::RemovalProgress progress;
  const auto start = std::chrono::steady_clock::now();
  platform::Error err = platform::RemoveTree(root, progress);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%-40s %9.3f s  %8llu entries  %9.0f entries/s%s%s\n", what, took.count(),
              static_cast<unsigned long long>(progress.Removed()),
              static_cast<double>(progress.Removed()) / took.count(), err ? "  error: " : "",
              err ? err.Text().c_str() : "");
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string base = argc > 1 ? argv[1] : tmpdir != nullptr ? tmpdir : "/tmp";
  for (int depth : {1'000, 5'000, 19'000, 100'000}) {
    const std::string what = "deep: " + std::to_string(depth) + " levels";
    Measure(base, what.c_str(),
            [&](const std::string& root) { close(platform::testing::MakeChain(root, depth)); });
  }
  Measure(base, "wide: 150,000 files in 150 folders",
          [](const std::string& root) { MakeWide(root, 150, 1'000); });
  return 0;
}
