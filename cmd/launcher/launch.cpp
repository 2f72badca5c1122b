// Opening the editor: the open-editor route, `launch`, and the tasks that read the editor's
// first line and supervise it once its address has been accepted.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <optional>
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
// accepted it, supervises it.
struct EditorRun {
  std::shared_ptr<platform::Process> process;
  std::unique_ptr<platform::OutputPipe> output;
  std::string folder;
  Slot<std::string> line;            // the first output line
  Slot<platform::Result<int>> exit;  // the exit status
  Slot<bool> accepted;               // the launch's verdict on the editor
  std::atomic<bool> ended = false;   // the editor has exited
};

// The output reader task: hands over the first line, then reads the rest of the output away
// so the editor never blocks on a full pipe. Once the editor has ended, the pipe is no longer
// waited on, so that a process it left behind holding the pipe keeps neither this task nor
// our end of the pipe.
void ReadOutput(std::shared_ptr<EditorRun> run) {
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
  platform::Result<int> status = run->process->Wait();
  run->ended = true;
  run->output->StopWaiting();
  run->exit.Put(status);
  // A refused editor is cleaned up by its launch.
  if (!run->accepted.Take()) return;
  platform::RemoveTree(run->folder);
  std::lock_guard lock(l.mu);
  l.running = false;
  l.child = nullptr;
  if (!status.err && status.value == 0 && l.onShutdown) {
    l.stopped = true;
    l.onShutdown();
  }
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

void launcher::terminate() {
  std::lock_guard lock(mu);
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
  Defer zero_image([&] { Zero(image); });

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
  });
  auto [folder, folder_err] = platform::MakeTempFolder(kFolderPrefix);
  if (folder_err) return {{}, folder_err};
  Defer remove_folder([&] {
    if (!started) platform::RemoveTree(folder);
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
    too_late = ending;
  }

  auto run = std::make_shared<EditorRun>();
  run->process = editor.process;
  run->output = std::move(editor.output);
  run->folder = folder;
  std::thread(ReadOutput, run).detach();
  std::thread(WatchEditor, std::ref(*this), run).detach();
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
  // soon as it sees `child` empty, and the removal must not be cut off.
  platform::RemoveTree(folder);
  {
    std::lock_guard lock(mu);
    child = nullptr;
  }
  return {{}, platform::Error(std::string(kEditorStartFailed))};
}

void WaitForLaunchesToSettle(launcher& l) {
  // Writing and starting the editor is local work, over in moments even for a large program;
  // the minute only guards against a file system that hangs.
  constexpr auto kStartingLimit = 60s;
  constexpr auto kEditorLimit = 2s;
  constexpr auto kStep = 20ms;
  const auto begin = std::chrono::steady_clock::now();
  auto editor_deadline = begin + kEditorLimit;
  for (;;) {
    {
      std::lock_guard lock(l.mu);
      if (!l.starting && !l.child) return;
      // The editor's time counts from when it is recorded.
      if (l.starting) editor_deadline = std::chrono::steady_clock::now() + kEditorLimit;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now > editor_deadline || now - begin > kStartingLimit + kEditorLimit) return;
    std::this_thread::sleep_for(kStep);
  }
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
