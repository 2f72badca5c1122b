// The editor's folder on POSIX systems: made with mkdtemp, its program written with an exact
// mode. The removal needs what only Linux has and lives in remove_tree_linux.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/folder.h"
#include "platform/posix.h"

namespace platform {

using posix::Descriptor;
using posix::SystemError;

Result<std::string> MakeTempFolder(std::string_view prefix) {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string path = tmpdir != nullptr && tmpdir[0] != '\0' ? tmpdir : "/tmp";
  // The folder is named by its full path: the editor is started by it, and a relative one
  // would name something else for whoever runs in another working folder.
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return {{}, SystemError()};
    path = JoinPath(cwd, path);
  }
  // Before anything goes in the folder: its removal must not be what runs out of descriptors.
  posix::ReserveRemovalDescriptors();
  path = JoinPath(path, prefix);
  path += "XXXXXX";
  // mkdtemp makes the folder with mode 0700 and fails rather than reuse an existing one.
  if (mkdtemp(path.data()) == nullptr) return {{}, SystemError()};
  return {path, {}};
}

Error WriteNewFile(const std::string& path, std::span<const std::byte> bytes) {
  Descriptor fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700));
  if (fd.get() < 0) return SystemError();
  // The mode is exact whatever the umask took away.
  if (fchmod(fd.get(), 0700) != 0) return SystemError();
  while (!bytes.empty()) {
    ssize_t n = write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError();
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  if (close(fd.Release()) != 0) return SystemError();
  return {};
}

std::string JoinPath(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

}  // namespace platform
