#pragma once
// A network namespace made for a test: held by a child process (`unshare -n sleep`) until the
// object goes. Commands run inside it through nsenter, and a thread of this process can join it,
// so sockets that thread (and the threads it starts) opens live in the namespace. Needs the
// right to make namespaces (root, here); `ready()` says whether it could be made.

#include <sys/types.h>

#include <functional>
#include <string>

namespace praxle::test_support {

class NetNamespace {
  public:
    NetNamespace();
    ~NetNamespace();
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    // Waits until the holder has entered a namespace of its own.
    bool ready() const;
    pid_t pid() const { return pid_; }
    // Runs a command line (fixed text) inside the namespace; true when it succeeded.
    bool run(const std::string& command) const;
    // Runs `work` on a new thread that has joined the namespace; false when it could not join.
    bool on_thread(const std::function<void()>& work) const;

  private:
    pid_t pid_ = -1;
};

}  // namespace praxle::test_support
