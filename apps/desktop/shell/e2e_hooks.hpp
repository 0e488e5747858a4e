#pragma once
// Commands for the end-to-end tests; registered only in automation runs of e2e builds.
//   e2e_echo {value} (sync) and e2e_echo_async {value}: answer the value.
//   e2e_fail {error}: fails with the given JSON value.
//   e2e_emit {event, payload}: emits a window event with that JSON payload.
//   e2e_log: what the shell recorded (opened links, window requests, dialogs), in order.
//   e2e_block_ui {seconds}: keeps the UI thread busy that long (a frozen window).
//   e2e_mark_started: marks start-up done, as the application core does.
//   e2e_invoke_as_page {command, args}: runs that call through the page's path from a worker
//     thread, as remote access does; answers {ok} or {error}.
//   e2e_pid: the process id of the app.
//   e2e_script_pick {path}: the next folder pick answers with that folder (null: cancelled).
//   e2e_request_close: asks to close window `main`, as its close button does.

#include "core/app.hpp"
#include "gtk_shell.hpp"

namespace praxle::shell {

void register_e2e_commands(desktop::App& app, GtkShell& shell);

}  // namespace praxle::shell
