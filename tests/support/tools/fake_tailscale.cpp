// A stand-in for the Tailscale command-line program. It appends each run's arguments (one line,
// joined by spaces) to the file named by FAKE_TAILSCALE_LOG when that is set, and answers
// "status" as FAKE_TAILSCALE_MODE says:
//   (unset) or "ok"  the status document: the file named by FAKE_TAILSCALE_STATUS, or a recorded
//                    one whose online peers sit at 127.0.0.4 and 127.0.0.5
//   "exit1"          the status document, then exit status 1
//   "stderr"         one line on standard error, nothing on standard output, exit status 1
//   "empty"          nothing at all, exit status 1
//   "hang"           never answers
// and "whois --json ADDR" from the table in the file named by FAKE_TAILSCALE_WHOIS, read anew on
// every run so a test can change it: one line per address, "ADDR ANSWER", where ANSWER is the
// JSON document to print, or "hang" to never answer. An address the table does not list gets the
// tool's "no such peer" failure (a line on standard error, exit status 1).
// Any other command prints a line on standard error and exits with status 1.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

constexpr const char* kRecordedStatus = R"({
  "Version": "1.76.6",
  "BackendState": "Running",
  "Self": {
    "ID": "nSELF", "HostName": "workstation", "DNSName": "workstation.tail1234.ts.net.",
    "TailscaleIPs": ["100.101.102.103", "fd7a:115c:a1e0::1"], "UserID": 4242, "Online": true
  },
  "CurrentTailnet": {"Name": "user@example.com", "MagicDNSSuffix": "tail1234.ts.net",
                     "MagicDNSEnabled": true},
  "Peer": {
    "nodekey:01": {"HostName": "gpu-box", "DNSName": "gpu-box.tail1234.ts.net.",
                   "TailscaleIPs": ["127.0.0.4", "fd7a:115c:a1e0::4"], "Online": true},
    "nodekey:02": {"HostName": "laptop", "DNSName": "laptop.tail1234.ts.net.",
                   "TailscaleIPs": ["127.0.0.5"], "Online": true},
    "nodekey:03": {"HostName": "old-desktop", "TailscaleIPs": ["127.0.0.6"], "Online": false},
    "nodekey:04": {"HostName": "friends-server", "TailscaleIPs": ["127.0.0.7"], "Online": true,
                   "ShareeNode": true},
    "nodekey:05": {"HostName": "exit-nyc", "TailscaleIPs": ["127.0.0.8"], "Online": true,
                   "ExitNodeOption": true, "Location": {"Country": "USA", "City": "New York"}}
  }
}
)";

std::string status_document() {
    const char* file = std::getenv("FAKE_TAILSCALE_STATUS");
    if (file == nullptr || *file == '\0')
        return kRecordedStatus;
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

int whois(const std::string& address) {
    const char* file = std::getenv("FAKE_TAILSCALE_WHOIS");
    std::ifstream in(file != nullptr ? file : "", std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        std::size_t space = line.find(' ');
        if (space == std::string::npos || line.substr(0, space) != address)
            continue;
        std::string answer = line.substr(space + 1);
        if (answer == "hang") {
            for (;;)
                pause();
        }
        std::cout << answer << "\n" << std::flush;
        return 0;
    }
    std::cerr << "no such peer: " << address << "\n";
    return 1;
}

int main(int argc, char** argv) {
    if (const char* log = std::getenv("FAKE_TAILSCALE_LOG"); log != nullptr && *log != '\0') {
        std::ofstream out(log, std::ios::app);
        for (int i = 1; i < argc; ++i)
            out << (i > 1 ? " " : "") << argv[i];
        const char* be_cli = std::getenv("TAILSCALE_BE_CLI");
        out << " [TAILSCALE_BE_CLI=" << (be_cli != nullptr ? be_cli : "") << "]\n";
    }
    std::string command = argc > 1 ? argv[1] : "";
    if (command == "whois" && argc == 4 && std::string(argv[2]) == "--json")
        return whois(argv[3]);
    if (command != "status") {
        std::cerr << "fake tailscale: unknown command \"" << command << "\"\n";
        return 1;
    }
    const char* mode_env = std::getenv("FAKE_TAILSCALE_MODE");
    std::string mode = mode_env != nullptr ? mode_env : "ok";
    if (mode == "hang") {
        for (;;)
            pause();
    }
    if (mode == "stderr") {
        std::cerr
            << "\n   failed to connect to local tailscaled; it doesn't appear to be running  \n\n";
        return 1;
    }
    if (mode == "empty")
        return 1;
    std::cout << status_document() << std::flush;
    return mode == "exit1" ? 1 : 0;
}
