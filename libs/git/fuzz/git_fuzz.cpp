// Fuzzes the readers of git's machine output: porcelain v2 status, the log format, the
// configuration listing, the branch listing, the gitlink listing and the diff rewrite that shows
// files as binary.
//
// An input is a mode byte and then bytes. An even mode hands the bytes to every reader as git
// output: none may crash, and what they find holds only bytes of the output. An odd mode builds
// valid records from the bytes, writes them as git does, and reads them back: the same records
// must come out.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "praxle/git/branches.hpp"
#include "praxle/git/repository.hpp"
#include "praxle/git/safety.hpp"

namespace {

using namespace praxle::git;

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "git_fuzz: %s\n", what);
    std::abort();
}

bool within(std::string_view part, std::string_view whole) {
    return part.empty() || whole.find(part) != std::string_view::npos;
}

void read_as_output(std::string_view bytes) {
    const GitStatus status = parse_status(bytes);
    for (const StatusEntry& entry : status.files) {
        if (!within(entry.path, bytes) || (entry.orig_path && !within(*entry.orig_path, bytes)))
            finding("a status path that is not in the output");
    }
    for (std::string_view line : split_fields(bytes)) {
        if (auto entry = parse_log_line(line)) {
            if (!within(entry->hash, line) || !within(entry->date, line))
                finding("a log field that is not in its line");
        }
    }
    for (const ConfigEntry& entry : parse_config_listing(bytes)) {
        if (!within(entry.key, bytes) || !within(entry.value, bytes))
            finding("a config entry that is not in the listing");
    }
    (void)unrun_filter_names(parse_config_listing(bytes));
    for (const BranchEntry& branch : parse_branch_list(bytes)) {
        if (!within(branch.name, bytes))
            finding("a branch that is not in the listing");
    }
    for (const std::string& path : gitlink_paths(bytes)) {
        if (!within(path, bytes))
            finding("a gitlink path that is not in the listing");
    }
    const std::string text = output_to_string(std::string(bytes));
    const std::string shown =
        binary_diffs_where(text, [](std::string_view path) { return path.size() % 2 == 0; });
    const std::string kept = binary_diffs_where(text, [](std::string_view) { return false; });
    if (kept != text)
        finding("the diff rewrite changed a diff that hides no file");
    (void)shown;
    (void)truncate_diff(text);
}

// Reads generated values from the input bytes.
class Source {
  public:
    explicit Source(std::string_view bytes) : bytes_(bytes) {}
    std::uint8_t byte() {
        if (at_ >= bytes_.size())
            return 0;
        return static_cast<std::uint8_t>(bytes_[at_++]);
    }
    bool more() const { return at_ < bytes_.size(); }
    // A text of at most 12 bytes from `alphabet`; at least one when `non_empty`.
    std::string text(std::string_view alphabet, bool non_empty) {
        std::string out;
        const std::size_t length = byte() % 12 + (non_empty ? 1 : 0);
        for (std::size_t i = 0; i < length; ++i)
            out.push_back(alphabet[byte() % alphabet.size()]);
        return out;
    }

  private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

// Paths hold any byte but NUL (spaces, line feeds, quotes and bytes above 0x7F included).
constexpr char kPathArray[] = "ab/. \n\t\"\\\xc3\xa9-\r#?";
constexpr std::string_view kPathBytes{kPathArray, sizeof kPathArray - 1};
constexpr std::string_view kNameBytes = "abz09-_/.";
constexpr char kTextArray[] = "ab \t\"\\\r\x01\xc3\xa9\xe2\x80\xa6<>%";
constexpr std::string_view kTextBytes{kTextArray, sizeof kTextArray - 1};
constexpr std::string_view kHex = "0123456789abcdef";
constexpr char kLetters[] = {'.', 'M', 'A', 'D', 'R', 'C', 'T', 'U'};

void round_trip_status(Source& in) {
    GitStatus want;
    std::string out = "# branch.oid " + std::string(40, 'a') + '\0';
    if (in.byte() % 2 == 0) {
        want.branch = in.text(kNameBytes, true);
        out += "# branch.head " + *want.branch + '\0';
    } else {
        out += std::string("# branch.head (detached)") + '\0';
    }
    if (in.byte() % 2 == 0) {
        want.upstream = in.text(kNameBytes, true);
        want.ahead = in.byte() * 1000u + in.byte();
        want.behind = in.byte();
        out += "# branch.upstream " + *want.upstream + '\0';
        out += "# branch.ab +" + std::to_string(want.ahead) + " -" + std::to_string(want.behind) +
               '\0';
    }
    while (in.more() && want.files.size() < 8) {
        StatusEntry entry;
        entry.path = in.text(kPathBytes, true);
        const std::uint8_t kind = in.byte() % 4;
        const char x = kLetters[in.byte() % 7];
        const char y = kLetters[in.byte() % 7];
        const std::string xy{x, y};
        const std::string modes = "100644 100644 100644 ";
        const std::string hashes = std::string(40, '1') + ' ' + std::string(40, '2') + ' ';
        if (kind == 0) {
            entry.untracked = true;
            out += "? " + entry.path + '\0';
        } else if (kind == 1 || kind == 2) {
            entry.staged = change_kind_of(x);
            entry.unstaged = change_kind_of(y);
            if (kind == 1) {
                out += "1 " + xy + " N... " + modes + hashes + entry.path + '\0';
            } else {
                entry.orig_path = in.text(kPathBytes, true);
                out += "2 " + xy + " N... " + modes + hashes + "R100 " + entry.path + '\0' +
                       *entry.orig_path + '\0';
            }
        } else {
            entry.conflicted = true;
            entry.staged = change_kind_of(x);
            entry.unstaged = change_kind_of(y);
            out += "u " + xy + " N... 100644 100644 100644 100644 " + hashes +
                   std::string(40, '3') + ' ' + entry.path + '\0';
        }
        want.files.push_back(std::move(entry));
    }
    if (parse_status(out) != want)
        finding("status records did not read back as written");
}

void round_trip_log(Source& in) {
    std::vector<LogEntry> want;
    std::string out;
    while (in.more() && want.size() < 8) {
        LogEntry entry;
        entry.hash = in.text(kHex, true);
        entry.short_hash = in.text(kHex, true);
        entry.subject = in.text(kTextBytes, false);
        // git writes no line ending at the end of a subject, so a CR never ends one.
        while (!entry.subject.empty() && entry.subject.back() == '\r')
            entry.subject.pop_back();
        entry.author = in.text(kTextBytes, false);
        entry.date = "2024-01-0" + std::to_string(in.byte() % 9 + 1) + "T10:00:00+02:00";
        out += entry.hash + '\0' + entry.short_hash + '\0' + entry.subject + '\0' + entry.author +
               '\0' + entry.date + '\n';
        want.push_back(std::move(entry));
    }
    std::vector<LogEntry> got;
    for (std::string_view line : split_fields(out)) {
        if (auto entry = parse_log_line(line))
            got.push_back(std::move(*entry));
    }
    if (got != want)
        finding("log lines did not read back as written");
}

void round_trip_config(Source& in) {
    constexpr std::string_view kScopes[] = {"system", "global", "local", "worktree", "command"};
    std::vector<ConfigEntry> want;
    std::string out;
    while (in.more() && want.size() < 8) {
        ConfigEntry entry;
        entry.scope = std::string(kScopes[in.byte() % 5]);
        entry.key = in.text("abc.-_0", true);
        const bool has_value = in.byte() % 3 != 0;
        if (has_value)
            entry.value = in.text(kPathBytes, false);
        out += entry.scope + '\0' + entry.key;
        if (has_value)
            out += '\n' + entry.value;
        out += '\0';
        want.push_back(std::move(entry));
    }
    if (parse_config_listing(out) != want)
        finding("config entries did not read back as written");
}

void round_trip_branches(Source& in) {
    std::vector<BranchEntry> want;
    std::string out;
    while (in.more() && want.size() < 8) {
        BranchEntry entry;
        entry.name = in.text(kNameBytes, true);
        entry.current = in.byte() % 4 == 0;
        if (in.byte() % 2 == 0)
            entry.upstream = in.text(kNameBytes, true);
        out += entry.name + '\0' + (entry.current ? "*" : " ") + '\0' +
               entry.upstream.value_or("") + '\n';
        want.push_back(std::move(entry));
    }
    if (parse_branch_list(out) != want)
        finding("branches did not read back as written");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::uint8_t mode = data[0];
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    if (mode % 2 == 0) {
        read_as_output(bytes);
        return 0;
    }
    Source in(bytes);
    switch ((mode >> 1) % 4) {
        case 0:
            round_trip_status(in);
            break;
        case 1:
            round_trip_log(in);
            break;
        case 2:
            round_trip_config(in);
            break;
        default:
            round_trip_branches(in);
            break;
    }
    return 0;
}
