// Opening the editor: `launch`, and the tasks that read the editor's output and supervise it
// once its address has been accepted.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "compat/compat.h"
#include "defer.h"
#include "editor_output.h"
#include "ending.h"
#include "launcher.h"
#include "payload.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/terminal.h"
#include "release/release.h"
#include "slot.h"

namespace app {
namespace {

constexpr std::string_view kFolderPrefix = "vk7r-config-";
constexpr std::string_view kProgramName = "editor.exe";
constexpr std::string_view kSessionVariable = "VK7R_CONFIG_SESSION=";
constexpr std::string_view kVersionVariable = "VK7R_CONFIG_LAUNCHER_VERSION=";

// Zeroing memory that is about to be freed is a dead store a compiler may drop; a call
// through a volatile pointer cannot be seen through.
void* (*volatile g_memset)(void*, int, std::size_t) = std::memset;
void Zero(std::vector<std::byte>& bytes) { g_memset(bytes.data(), 0, bytes.size()); }

// One started editor, shared by the launch and the editor's two tasks: the output reader,
// and the exit task, which waits for the editor from its start and, once the launch has
// accepted it, supervises it. The tasks are made before the editor starts and wait for `go`:
// true once `process` and `output` are there, false when the editor never started.
struct EditorRun {
  Slot<bool> go;
  std::shared_ptr<platform::Process> process;
  std::unique_ptr<platform::OutputPipe> output;
  std::string folder;
  // The terminal as it was before the editor started; put back once it has ended.
  std::unique_ptr<platform::SavedTerminal> terminal;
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
  // Before anything else, so that the technician's Ctrl+C reaches the launcher again whatever
  // the editor did to the terminal, also when the launcher is ending.
  if (run->terminal) run->terminal->Restore();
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

platform::Result<std::string> launcher::launch(const platform::Context& ctx,
                                               std::string_view typed_vin) {
  {
    std::lock_guard lock(mu);
    if (stopped) return {{}, platform::Error(std::string(kServiceStopped))};
    if (running) return {{}, platform::Error(std::string(kEditorRunning))};
    running = true;
  }
  // Cancelled once the editor is accepted: its supervisor keeps the reservation from then on.
  Defer release_reservation([&] {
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
    if (end.ending) return {{}, platform::Error(std::string(kServiceStopped))};
    end.starting = true;
  }
  Defer clear_starting([&] {
    std::lock_guard lock(mu);
    end.starting = false;
    end.starting_folder.clear();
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
    end.starting_folder = folder;
  }
  // Cancelled once the editor has started: from then on its exit task or the refusal below
  // removes the folder, after the editor has ended.
  Defer remove_folder([&, &folder = folder] { RemoveEditorFolder(*this, folder, [] {}); });

  const std::string program = platform::JoinPath(folder, kProgramName);
  platform::Error write_err = platform::WriteNewFile(program, image);
  Zero(image);
  if (write_err) return {{}, write_err};

  const std::string session = platform::json::Encode({{"vin", vin}});
  platform::Command command{.program = program, .args = {}, .env = EditorEnvironment(session)};
  if (!backupDir.empty()) command.args = {"--backups", backupDir};
  if (kBeforeEditorStart) kBeforeEditorStart();
  run->terminal = platform::SaveTerminal();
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
  if (!editor.warning.empty()) platform::LogLine(editor.warning);
  bool too_late = false;
  {
    std::lock_guard lock(mu);
    child = editor.process;
    end.starting = false;
    end.starting_folder.clear();
    too_late = end.ending;
  }
  remove_folder.Cancel();

  run->process = editor.process;
  run->output = std::move(editor.output);
  run->folder = folder;
  run->go.Put(true);
  // An editor started after a signal is refused at once, without looking at what it prints.
  const std::string candidate = too_late ? "" : run->line.Take(ctx, kAddressWait).value_or("");

  if (AcceptableAddress(candidate, pageOrigin)) {
    release_reservation.Cancel();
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

}  // namespace app
