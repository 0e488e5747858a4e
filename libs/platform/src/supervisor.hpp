#pragma once
// Starting a program under a supervisor: a process forked from ours that starts the program and
// ends it, with every process it started, as soon as this process dies, even by SIGKILL, when
// nothing of ours can run any more. Used by run_process for ProcessSpec::supervised.
//
// The supervisor holds the read end of a pipe whose only write end is ours (close-on-exec, so no
// program inherits it). When this process ends, however it ends, the kernel closes that end and
// the supervisor reads end of file: no signal is needed, and a death between the fork and the
// supervisor's first look is seen just the same. The program leads a session of its own; the
// supervisor is a child subreaper, so whatever the program's descendants leave behind, those
// that started sessions of their own too, comes back to it. On end of file it kills the program's
// group, then each of its own children until it has none.

#include <sys/types.h>

#include <cstddef>
#include <utility>

namespace praxle::platform {

// The memory a supervisor runs on where it shares ours. It is given back only once its
// supervisor has been reaped (`reaped()`), so a supervisor still running never loses it; one
// never reaped keeps it.
class SupervisorStack {
  public:
    SupervisorStack() = default;
    SupervisorStack(void* base, std::size_t size) : base_(base), size_(size) {}
    SupervisorStack(SupervisorStack&& other) noexcept { *this = std::move(other); }
    SupervisorStack& operator=(SupervisorStack&& other) noexcept;
    ~SupervisorStack();

    // Its supervisor has been reaped (or never ran on it).
    void reaped() { reaped_ = true; }

  private:
    void* base_ = nullptr;
    std::size_t size_ = 0;
    bool reaped_ = false;
};

struct SupervisedStart {
    const char* program = nullptr;  // absolute
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* cwd = nullptr;  // null: ours
    // The program's standard streams, each an open descriptor of ours.
    int in = -1;
    int out = -1;
    int err = -1;
    // After the program exits, also end what it left running before the supervisor exits.
    bool end_after_exit = false;
    // Folders of ours (absolute; a null-ended list) that the supervisor removes, with everything
    // in them, once the program and (with end_after_exit) all it left have ended and it has told
    // the program's exit on `exit_report`; also when this process dies first. Null: none.
    const char* const* remove_after = nullptr;
};

struct SupervisedChild {
    // Our child. It exits once the program has exited (and, with end_after_exit, everything it
    // left has ended), with the program's exit code, or 128 + the signal that ended it.
    pid_t supervisor = -1;
    // The program: a grandchild of ours that leads its own session and group.
    pid_t program = -1;
    // Ours to close: closing it ends the program and everything it started, and the supervisor
    // exits.
    int lifeline = -1;
    // With remove_after, ours to read: the program's exit code (an int, as the supervisor's exit
    // code would be) once it has exited, before the supervisor removes the folder and exits; end
    // of file without it when the supervisor ended otherwise. -1 without remove_after.
    int exit_report = -1;
    // Ours to keep until the supervisor has been reaped.
    SupervisorStack stack;
};

// Starts the supervisor and through it the program, and returns once the program has been
// executed: 0, or the errno of what failed (the program's start included; nothing runs then,
// the supervisor is reaped and remove_after is left to the caller).
int start_supervised(const SupervisedStart& start, SupervisedChild& child);

}  // namespace praxle::platform
