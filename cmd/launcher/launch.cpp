// Opening the editor: the open-editor route, `launch`, and the tasks that read the editor's
// first line and supervise it once its address has been accepted.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "compat/compat.h"
#include "launcher.h"
#include "release/release.h"

namespace app {
namespace {

using namespace std::chrono_literals;

constexpr auto kRequestLimit = 150s;
constexpr std::string_view kFolderPrefix = "vk7r-config-";
constexpr std::string_view kProgramName = "editor.exe";
constexpr std::string_view kSessionVariable = "VK7R_CONFIG_SESSION=";
constexpr std::string_view kVersionVariable = "VK7R_CONFIG_LAUNCHER_VERSION=";

// Runs `fn` when the scope ends, whichever way.
template <class Fn>
class Defer {
 public:
  explicit Defer(Fn fn) : fn_(std::move(fn)) {}
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;
  ~Defer() { fn_(); }

 private:
  Fn fn_;
};

// Zeroing memory that is about to be freed is a dead store a compiler may drop; a call
// through a volatile pointer cannot be seen through.
void* (*volatile g_memset)(void*, int, std::size_t) = std::memset;
void Zero(std::vector<std::byte>& bytes) { g_memset(bytes.data(), 0, bytes.size()); }

// A one-slot queue: one task puts a value, another takes it.
template <class T>
class Slot {
 public:
  // Never blocks; only the first value counts.
  void Put(T value) {
    std::lock_guard lock(mu_);
    if (!value_) value_ = std::move(value);
    ready_.notify_all();
  }

  // Blocks until the value is there.
  T Take() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return value_.has_value(); });
    return *value_;
  }

  // The value, or nothing when `ctx` ends or `wait` passes first.
  std::optional<T> Take(const platform::Context& ctx, std::chrono::milliseconds wait) {
    auto wake = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      ready_.notify_all();
    });
    std::unique_lock lock(mu_);
    ready_.wait_for(lock, wait, [&] { return value_.has_value() || ctx.Done(); });
    return value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::optional<T> value_;
};

// One started editor, shared by the launch and the editor's two tasks: the output reader,
// and the exit task, which waits for the editor from its start and, once the launch has
// accepted it, supervises it. The tasks are made before the editor starts and wait for `go`:
// true once `process` and `output` are there, false when the editor never started.
struct EditorRun {
  Slot<bool> go;
  std::shared_ptr<platform::Process> process;
  std::unique_ptr<platform::OutputPipe> output;
  std::string folder;
  Slot<std::string> line;            // the first output line
  Slot<platform::Result<int>> exit;  // the exit status
  Slot<bool> accepted;               // the launch's verdict on the editor
  std::atomic<bool> ended = false;   // the editor has exited
};

// Removes the folder of an editor that has ended (or never started), then runs `done` under
// the lock. The program goes first, since the removal takes a folder's files before its
// subfolders: whatever cuts the removal short (the end of the process, a removal that gets
// stuck) never leaves the editor's program behind. It is not removed by its path on its own:
// the editor may have put a link in its folder's place, and the path would follow it. The
// rest may take long for a large folder; the final wait watches it through `removal`.
template <class Fn>
void RemoveEditorFolder(launcher& l, const std::string& folder, Fn done) {
  auto progress = std::make_shared<platform::RemovalProgress>();
  {
    std::lock_guard lock(l.mu);
    l.removal = progress;
  }
  platform::RemoveTree(folder, *progress);
  std::lock_guard lock(l.mu);
  l.removal = nullptr;
  done();
}

// The output reader task: hands over the first line, then reads the rest of the output away
// so the editor never blocks on a full pipe. Once the editor has ended, the pipe is no longer
// waited on, so that a process it left behind holding the pipe keeps neither this task nor
// our end of the pipe.
void ReadOutput(std::shared_ptr<EditorRun> run) {
  if (!run->go.Take()) return;
  run->line.Put(FirstLine(*run->output));
  char sink[4096];
  while (!run->ended.load()) {
    auto [n, err] = run->output->Read(sink);
    if (err || n == 0) return;
  }
}

// The exit task. The end of the editor also ends the wait for its first line: whatever it
// printed is in the pipe by then, and a line it did not print will not come.
void WatchEditor(launcher& l, std::shared_ptr<EditorRun> run) {
  if (!run->go.Take()) return;
  platform::Result<int> status = run->process->Wait();
  run->ended = true;
  run->output->StopWaiting();
  run->exit.Put(status);
  // A refused editor is cleaned up by its launch.
  if (!run->accepted.Take()) return;
  RemoveEditorFolder(l, run->folder, [&] {
    l.running = false;
    l.child = nullptr;
    if (!status.err && status.value == 0 && l.onShutdown) {
      l.stopped = true;
      l.onShutdown();
    }
  });
}

// Our environment without any entry for the two editor variables (in any letter case), then
// the session and the launcher's version.
std::vector<std::string> EditorEnvironment(const std::string& session) {
  std::vector<std::string> env = platform::Environment();
  std::erase_if(env, [](const std::string& entry) {
    std::string upper = entry.substr(0, kVersionVariable.size());
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) {
      return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    });
    return upper.starts_with(kSessionVariable) || upper.starts_with(kVersionVariable);
  });
  env.push_back(std::string(kSessionVariable) + session);
  env.push_back(std::string(kVersionVariable) + release::CurrentVersion());
  return env;
}

}  // namespace

void launcher::terminate(std::optional<std::chrono::steady_clock::time_point> end_by) {
  std::lock_guard lock(mu);
  if (end_by && (!deadline || *end_by < *deadline)) deadline = end_by;
  if (ending) return;
  ending = true;
  if (child) child->Kill();
}

platform::Result<std::string> launcher::launch(const platform::Context& ctx,
                                               std::string_view typed_vin) {
  {
    std::lock_guard lock(mu);
    if (stopped) return {{}, platform::Error(std::string(kServiceStopped))};
    if (running) return {{}, platform::Error(std::string(kEditorRunning))};
    running = true;
  }
  bool started = false;
  Defer release_reservation([&] {
    if (started) return;
    std::lock_guard lock(mu);
    running = false;
  });

  auto [vin, vin_err] = compat::VIN(typed_vin);
  if (vin_err) return {{}, vin_err};
  auto [client, client_err] = compat::NewClient(kServerBaseURL);
  if (client_err) return {{}, client_err};
  if (platform::Error err = client.EnsureCompatibility(ctx)) return {{}, err};

  auto [image, image_err] = editorPayload(ctx, vin);
  if (image_err) return {{}, image_err};
  // Bindings are named in the capture: clang before 16 cannot capture them otherwise.
  Defer zero_image([&image = image] { Zero(image); });

  // From the folder's making until the editor is recorded, a signal finds no editor to end;
  // `starting` makes the end of the process wait for this launch instead.
  {
    std::lock_guard lock(mu);
    if (ending) return {{}, platform::Error(std::string(kServiceStopped))};
    starting = true;
  }
  Defer clear_starting([&] {
    std::lock_guard lock(mu);
    starting = false;
    starting_folder.clear();
  });

  // The editor's two tasks are made before there is anything to undo: an editor must never
  // run without them, and a launch that cannot make them fails with the system's error.
  auto run = std::make_shared<EditorRun>();
  Defer release_tasks([&] { run->go.Put(false); });  // no effect once they have been let go
  try {
    std::thread(ReadOutput, run).detach();
    std::thread(WatchEditor, std::ref(*this), run).detach();
  } catch (const std::system_error& e) {
    return {{}, platform::Error(e.code())};
  }

  auto [folder, folder_err] = platform::MakeTempFolder(kFolderPrefix);
  if (folder_err) return {{}, folder_err};
  {
    std::lock_guard lock(mu);
    starting_folder = folder;
  }
  Defer remove_folder([&, &folder = folder] {
    if (!started) RemoveEditorFolder(*this, folder, [] {});
  });

  const std::string program = platform::JoinPath(folder, kProgramName);
  platform::Error write_err = platform::WriteNewFile(program, image);
  Zero(image);
  if (write_err) return {{}, write_err};

  const std::string session = platform::json::Encode({{"vin", vin}});
  platform::Command command{.program = program, .args = {}, .env = EditorEnvironment(session)};
  if (!backupDir.empty()) command.args = {"--backups", backupDir};
  if (kBeforeEditorStart) kBeforeEditorStart();
  auto [editor, start_err] = platform::StartProcess(command);
  if (start_err) {
    // The new program file held open by another program (on Windows, a virus scanner that
    // outlasted the start's retries) is a failed start, not a fault to show the page in the
    // system's words.
    if (start_err.Is(std::errc::text_file_busy)) {
      return {{}, platform::Error(std::string(kEditorStartFailed))};
    }
    return {{}, start_err};
  }
  bool too_late = false;
  {
    std::lock_guard lock(mu);
    child = editor.process;
    starting = false;
    starting_folder.clear();
    too_late = ending;
  }

  run->process = editor.process;
  run->output = std::move(editor.output);
  run->folder = folder;
  run->go.Put(true);
  // An editor started after a signal is refused at once, without looking at what it prints.
  const std::string candidate = too_late ? "" : run->line.Take(ctx, kAddressWait).value_or("");

  if (AcceptableAddress(candidate)) {
    started = true;
    run->accepted.Put(true);
    return {candidate, {}};
  }
  editor.process->Kill();
  run->accepted.Put(false);
  run->exit.Take();
  // The folder goes before `child` is cleared: after a signal, start-up ends the process as
  // soon as it sees neither, and the removal must not be cut off.
  RemoveEditorFolder(*this, folder, [&] { child = nullptr; });
  return {{}, platform::Error(std::string(kEditorStartFailed))};
}

void WaitForLaunchesToSettle(launcher& l) {
  using Clock = std::chrono::steady_clock;
  // Writing and starting the editor is local work, over in moments even for a large program;
  // the minute only guards against a file system that hangs.
  constexpr auto kStartingLimit = 60s;
  // The editor's time to end once it has been told to.
  constexpr auto kEditorLimit = 2s;
  // A removal that takes nothing away for this long is stuck (a file system that hangs).
  constexpr auto kRemovalStall = 5s;
  // Left before the system's deadline, for removing the folder of a launch that is still
  // starting its editor, and for the process to end on its own.
  constexpr auto kExitMargin = 1s;
  constexpr auto kStep = 20ms;
  const auto begin = Clock::now();
  auto editor_deadline = begin + kEditorLimit;
  const platform::RemovalProgress* watched = nullptr;
  std::uint64_t removed = 0;
  auto last_progress = begin;
  std::string abandoned;  // the folder of a launch that is still starting when time runs out
  for (;;) {
    const auto now = Clock::now();
    {
      std::lock_guard lock(l.mu);
      if (!l.starting && !l.child && !l.removal) return;
      const bool still_starting = l.starting && !l.removal;
      if ((l.deadline && now >= *l.deadline - kExitMargin) ||
          (still_starting && now - begin > kStartingLimit)) {
        if (still_starting) abandoned = l.starting_folder;
        break;
      }
      if (l.removal) {
        // The editor has ended; its folder goes for as long as the removal gets on.
        if (l.removal.get() != watched || l.removal->Removed() != removed) {
          watched = l.removal.get();
          removed = l.removal->Removed();
          last_progress = now;
        }
        if (now - last_progress > kRemovalStall) return;
      } else if (l.starting) {
        // The editor's time counts from when it is recorded.
        editor_deadline = now + kEditorLimit;
      } else if (now > editor_deadline) {
        return;
      }
    }
    std::this_thread::sleep_for(kStep);
  }
  // The launch is held up writing or starting its editor (a virus scanner may hold the new
  // program) and ends with the process. Its folder goes now, as far as it can: once the
  // process has ended, nobody else would remove it.
  if (!abandoned.empty()) platform::RemoveTree(abandoned);
}

void OpenEditorHandler(launcher& l, localweb::ResponseWriter& w, localweb::Request& r) {
  std::string vin;
  const platform::json::Field fields[] = {{"vin", &vin}};
  if (platform::Error err = localweb::Decode(w, r, fields)) {
    localweb::JSON(w, std::nullopt, err);
    return;
  }
  // Ends at the limit or with the request's own context, when the page's connection closes.
  const platform::Context ctx = r.ctx.WithTimeout(kRequestLimit);
  auto [url, err] = l.launch(ctx, vin);
  localweb::JSON(w, platform::json::Encode({{"url", url}}), err);
  ctx.Cancel();
}

}  // namespace app
