// The editor's private folder: made fresh in the system's temporary folder, its program written
// into it, and everything in it removed afterwards, whatever the editor did to it.
//
//   auto [folder, err] = platform::MakeTempFolder("vk7r-config-");
//   std::string program = platform::JoinPath(folder, "editor.exe");
//   err = platform::WriteNewFile(program, image);
//   ...
//   platform::RemoveTree(folder);
//
// Paths are UTF-8. Every descriptor or handle these functions open is closed before they
// return, and none reaches a process started meanwhile.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

// Makes a new, empty folder inside the system's temporary folder (POSIX: TMPDIR, else /tmp;
// a relative TMPDIR is taken from our working folder), named `prefix` followed by a random
// suffix, that only the user may enter (mode 0700). It is created exclusively: an existing
// folder is never reused. Returns its full path, which names it wherever a program runs.
// (Windows: refused on a volume that keeps no access lists, where the folder could not be
// private.)
Result<std::string> MakeTempFolder(std::string_view prefix);

// Creates the file `path`, which must not exist yet, with mode 0700 (the owner may read,
// write and run it) and writes `bytes` to it.
Error WriteNewFile(const std::string& path, std::span<const std::byte> bytes);

// Counts the entries a removal has taken away, for whoever waits for it on another thread: a
// removal that keeps counting is slow, one that stops counting is stuck.
class RemovalProgress {
 public:
  void Add() { removed_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t Removed() const { return removed_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> removed_ = 0;
};

// Removes `path` and everything inside it, as far as it can: it carries on past what fails,
// never follows a link (a symbolic link, or on Windows a junction) out of the tree but removes
// the link itself, and gives the owner back what a removal needs (POSIX: the folder's owner
// permissions; Windows: clears the read-only attribute, and retries briefly while another
// program, such as a virus scanner, holds a file). Returns the first failure that remained.
// The tree is an editor's and may be of any depth: the walk uses neither recursion nor a
// descriptor (or handle) a level, and its time grows with the number of entries. It removes
// a folder's files before it enters the folder's subfolders, so what lies at the top of the
// tree goes first. POSIX: it holds at most two descriptors at a time, and walks back up only to
// the folder it came from; two descriptors are kept in reserve for it from the first
// MakeTempFolder on, so a descriptor table that the rest of the program has filled does not
// stop it; where the system offers no way to give a locked folder back to its owner that a
// link cannot redirect (no fchmodat2, no /proc), that folder's failure is returned.
Error RemoveTree(const std::string& path);
// The same, counting each entry removed in `progress`.
Error RemoveTree(const std::string& path, RemovalProgress& progress);

// `folder` and `name` joined with the system's path separator.
std::string JoinPath(std::string_view folder, std::string_view name);

}  // namespace platform
