#pragma once
// What the back end asks of the window shell. The GTK shell implements it; tests use fakes.
// Every member may be called from any thread; work that needs the window runs on the UI thread,
// and callbacks run there too. Once the event loop has ended, posted work and callbacks are
// dropped without running.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "dispatch/commands.hpp"
#include "praxle/base/executor.hpp"
#include "praxle/base/expected.hpp"
#include "praxle/base/one_shot.hpp"

namespace praxle::desktop {

enum class MessageKind { info, warning, error };
enum class MessageButtons { ok, ok_cancel, yes_no };
enum class DialogAnswer { ok, cancel, yes, no };

struct MessageDialog {
    std::string title;
    std::string message;
    MessageKind kind = MessageKind::info;
    MessageButtons buttons = MessageButtons::ok;
};

// The folder picker's answer: the chosen folder as a local path, none when the user cancelled,
// or the reason a chosen folder cannot be used as a local path.
using FolderChoice = Expected<std::optional<std::filesystem::path>, std::string>;

class ShellServices {
  public:
    virtual ~ShellServices() = default;

    // Queues `job` to run on the UI thread, after every job queued before it. False once the
    // event loop has ended; the job is then dropped unrun.
    virtual bool post_to_ui(Job job) = 0;

    // Shows a native message dialog and returns at once; `on_closed` gets the button chosen
    // (closing the dialog otherwise counts as cancel, or as ok for a dialog with only OK).
    virtual void show_message(MessageDialog dialog,
                              std::function<void(DialogAnswer)> on_closed) = 0;

    // Shows the system's folder picker and returns at once; `on_chosen` is called exactly once
    // unless the loop ends first.
    virtual void pick_folder(std::string title, std::function<void(FolderChoice)> on_chosen) = 0;

    // Opens a file or folder with its default handler (a folder opens in the file manager).
    virtual Expected<void, std::string> open_path(const std::filesystem::path& path) = 0;

    // Shows the entry selected in its folder in the file manager; "path doesn't exist" for a
    // missing entry. Falls back to opening the containing folder.
    virtual Expected<void, std::string> reveal_in_folder(const std::filesystem::path& path) = 0;

    // Opens a URL with the system's default handler (no scope check: callers pass trusted URLs).
    virtual Expected<void, std::string> open_url(const std::string& url) = 0;

    // Window `main`: whether it exists, and the requests start-up and activation make of it.
    virtual bool has_main_window() = 0;
    virtual Expected<void, std::string> unminimize_main_window() = 0;
    virtual Expected<void, std::string> show_main_window() = 0;
    virtual Expected<void, std::string> focus_main_window() = 0;
    virtual Expected<void, std::string> hide_main_window() = 0;
    virtual Expected<void, std::string> navigate_main_window(const std::string& url) = 0;

    // Runs a command call exactly as the window's page would make it (same key, permissions and
    // argument reading; sync commands on the UI thread), for remote access. The answer comes
    // through the call's responder. Fails with the shell's text when the call cannot be posted
    // to the UI thread; the responder then delivers Dropped, which the caller ignores.
    virtual Expected<void, std::string> invoke_as_page(CommandCall call) = 0;

    // Ends the event loop; the process then ends with `code`.
    virtual void exit(int code) = 0;
};

// The folder picker through a one-shot cell, for commands that wait on the executor: the cell
// gets the answer, or closes without one when the loop ended first.
OneShotReceiver<FolderChoice> pick_folder(ShellServices& shell, std::string title);

}  // namespace praxle::desktop
