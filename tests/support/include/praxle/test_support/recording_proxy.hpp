#pragma once
// A loopback HTTP proxy that records the request line of every request it gets and forwards only
// absolute-form requests for loopback hosts ("GET http://127.x.y.z:port/path HTTP/1.1"); anything
// else answers 403. One request per connection; the upstream must close after its answer (serve it
// without keep-alive).

#include <mutex>
#include <string>
#include <vector>

#include "praxle/test_support/fake_http_server.hpp"

namespace praxle::test_support {

class RecordingProxy {
  public:
    RecordingProxy();

    std::string url() const { return server_.url(); }
    std::vector<std::string> targets() const;

  private:
    void serve(RawTcpServer::Connection& connection);

    mutable std::mutex mutex_;
    std::vector<std::string> targets_;
    RawTcpServer server_;
};

}  // namespace praxle::test_support
