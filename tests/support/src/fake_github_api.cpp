#include "praxle/test_support/fake_github_api.hpp"

#include <algorithm>
#include <cstdlib>

namespace praxle::test_support {
namespace {

std::string repo_key(std::string_view owner, std::string_view name) {
    return "/repos/" + std::string(owner) + "/" + std::string(name);
}

// The value of `key` in a raw query ("a=1&b=2"), when present.
std::optional<std::string> query_value(std::string_view query, std::string_view key) {
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t amp = query.find('&', start);
        std::string_view pair = query.substr(
            start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (pair.starts_with(key) && pair.size() > key.size() && pair[key.size()] == '=')
            return std::string(pair.substr(key.size() + 1));
        if (amp == std::string_view::npos)
            break;
        start = amp + 1;
    }
    return std::nullopt;
}

std::string with_page(std::string_view query, std::size_t page) {
    std::string out;
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t amp = query.find('&', start);
        std::string_view pair = query.substr(
            start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (!pair.empty() && !pair.starts_with("page=")) {
            if (!out.empty())
                out += "&";
            out += pair;
        }
        if (amp == std::string_view::npos)
            break;
        start = amp + 1;
    }
    if (!out.empty())
        out += "&";
    return out + "page=" + std::to_string(page);
}

nlohmann::json as_array(std::vector<nlohmann::json> items) {
    return nlohmann::json(std::move(items));
}

}  // namespace

FakeGithubApi::~FakeGithubApi() {
    server_.stop();
}

FakeGithubApi::FakeGithubApi(BindAddress bind) : server_(std::move(bind)) {
    serve("GET", "/user", [this](const RecordedRequest&) {
        std::lock_guard lock(mutex_);
        return Reply::json_value({{"login", login_}, {"id", 1}});
    });
    serve("GET", "/user/repos", [this](const RecordedRequest& request) {
        std::vector<nlohmann::json> items;
        {
            std::lock_guard lock(mutex_);
            items = lists_["/user/repos"];
        }
        return page_of(request, items, as_array);
    });
}

void FakeGithubApi::serve(std::string method, std::string path,
                          std::function<Reply(const RecordedRequest&)> answer) {
    server_.on(std::move(method), std::move(path),
               [this, answer = std::move(answer)](const RecordedRequest& request) {
                   return respond(request, answer(request));
               });
}

bool FakeGithubApi::authorised(const RecordedRequest& request) const {
    std::lock_guard lock(mutex_);
    return request.header("Authorization") == "Bearer " + token_;
}

Reply FakeGithubApi::respond(const RecordedRequest& request, Reply reply) {
    std::chrono::milliseconds delay;
    {
        std::lock_guard lock(mutex_);
        delay = delay_;
        if (auto failure = failures_.find(request.method + " " + request.path);
            failure != failures_.end())
            reply = failure->second;
    }
    if (!authorised(request)) {
        reply = Reply::json_value(
            {{"message", "Bad credentials"}, {"documentation_url", "https://docs.github.com/rest"}},
            401);
    }
    if (delay.count() > 0)
        reply.steps.insert(reply.steps.begin(),
                           Reply::Step{Reply::Step::Kind::pause, {}, nullptr, delay, {}});
    return reply;
}

Reply FakeGithubApi::page_of(
    const RecordedRequest& request, const std::vector<nlohmann::json>& items,
    const std::function<nlohmann::json(std::vector<nlohmann::json>)>& wrap) {
    std::size_t per_page = 30;
    std::size_t page = 1;
    if (auto value = query_value(request.query, "per_page"))
        per_page = std::max<std::size_t>(1, std::strtoul(value->c_str(), nullptr, 10));
    if (auto value = query_value(request.query, "page"))
        page = std::max<std::size_t>(1, std::strtoul(value->c_str(), nullptr, 10));
    const std::size_t from = std::min(items.size(), (page - 1) * per_page);
    const std::size_t to = std::min(items.size(), from + per_page);
    Reply reply = Reply::json_value(
        wrap(std::vector<nlohmann::json>(items.begin() + static_cast<std::ptrdiff_t>(from),
                                         items.begin() + static_cast<std::ptrdiff_t>(to))));
    const std::size_t last = std::max<std::size_t>(1, (items.size() + per_page - 1) / per_page);
    if (page < last) {
        const std::string at = server_.url(request.path) + "?";
        reply.header("Link", "<" + at + with_page(request.query, page + 1) + ">; rel=\"next\", <" +
                                 at + with_page(request.query, last) + ">; rel=\"last\"");
    }
    return reply;
}

void FakeGithubApi::set_token(std::string token) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
}

void FakeGithubApi::set_login(std::string login) {
    std::lock_guard lock(mutex_);
    login_ = std::move(login);
}

void FakeGithubApi::set_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    delay_ = delay;
}

void FakeGithubApi::add_repo(const nlohmann::json& repo) {
    const std::string key =
        repo_key(repo["owner"]["login"].get<std::string>(), repo["name"].get<std::string>());
    {
        std::lock_guard lock(mutex_);
        objects_[key] = repo;
    }
    serve("GET", key, [this, key](const RecordedRequest&) {
        std::lock_guard lock(mutex_);
        return Reply::json_value(objects_[key]);
    });
}

void FakeGithubApi::set_user_repos(std::vector<nlohmann::json> repos) {
    std::lock_guard lock(mutex_);
    lists_["/user/repos"] = std::move(repos);
}

void FakeGithubApi::set_issue_list(std::string_view owner, std::string_view name,
                                   std::vector<nlohmann::json> list) {
    const std::string path = repo_key(owner, name) + "/issues";
    {
        std::lock_guard lock(mutex_);
        lists_[path] = std::move(list);
    }
    serve("GET", path, [this, path](const RecordedRequest& request) {
        std::vector<nlohmann::json> items;
        {
            std::lock_guard lock(mutex_);
            items = lists_[path];
        }
        return page_of(request, items, as_array);
    });
}

void FakeGithubApi::add_issue(std::string_view owner, std::string_view name,
                              const nlohmann::json& issue, std::vector<nlohmann::json> comments) {
    const std::string path =
        repo_key(owner, name) + "/issues/" + std::to_string(issue["number"].get<std::uint64_t>());
    {
        std::lock_guard lock(mutex_);
        objects_[path] = issue;
        lists_[path + "/comments"] = std::move(comments);
    }
    serve("GET", path, [this, path](const RecordedRequest&) {
        std::lock_guard lock(mutex_);
        return Reply::json_value(objects_[path]);
    });
    serve("GET", path + "/comments", [this, path](const RecordedRequest& request) {
        std::vector<nlohmann::json> items;
        {
            std::lock_guard lock(mutex_);
            items = lists_[path + "/comments"];
        }
        return page_of(request, items, as_array);
    });
}

void FakeGithubApi::set_pulls(std::string_view owner, std::string_view name,
                              std::vector<nlohmann::json> pulls) {
    const std::string path = repo_key(owner, name) + "/pulls";
    {
        std::lock_guard lock(mutex_);
        lists_[path] = std::move(pulls);
    }
    serve("GET", path, [this, path](const RecordedRequest& request) {
        std::vector<nlohmann::json> items;
        {
            std::lock_guard lock(mutex_);
            items = lists_[path];
        }
        return page_of(request, items, as_array);
    });
}

void FakeGithubApi::set_checks(std::string_view owner, std::string_view name, std::string_view sha,
                               std::vector<nlohmann::json> check_runs,
                               std::vector<nlohmann::json> statuses) {
    const std::string base = repo_key(owner, name) + "/commits/" + std::string(sha);
    {
        std::lock_guard lock(mutex_);
        lists_[base + "/check-runs"] = std::move(check_runs);
        lists_[base + "/status"] = std::move(statuses);
    }
    serve("GET", base + "/check-runs", [this, base](const RecordedRequest& request) {
        std::vector<nlohmann::json> items;
        {
            std::lock_guard lock(mutex_);
            items = lists_[base + "/check-runs"];
        }
        const std::size_t total = items.size();
        return page_of(request, items, [total](std::vector<nlohmann::json> page) {
            return nlohmann::json{{"total_count", total}, {"check_runs", std::move(page)}};
        });
    });
    serve("GET", base + "/status", [this, base](const RecordedRequest& request) {
        std::vector<nlohmann::json> items;
        {
            std::lock_guard lock(mutex_);
            items = lists_[base + "/status"];
        }
        const std::size_t total = items.size();
        return page_of(request, items, [total](std::vector<nlohmann::json> page) {
            return nlohmann::json{
                {"state", "pending"}, {"total_count", total}, {"statuses", std::move(page)}};
        });
    });
}

void FakeGithubApi::fail(std::string path, int status, nlohmann::json body,
                         std::vector<std::pair<std::string, std::string>> headers) {
    Reply reply = Reply::json_value(body, status);
    for (auto& [name, value] : headers)
        reply.header(name, value);
    {
        std::lock_guard lock(mutex_);
        failures_["GET " + path] = reply;
    }
    serve("GET", path, [reply](const RecordedRequest&) { return reply; });
}

void FakeGithubApi::set_pull_answer(std::string_view owner, std::string_view name, int status,
                                    nlohmann::json body) {
    const std::string path = repo_key(owner, name) + "/pulls";
    serve("POST", path,
          [status, body](const RecordedRequest&) { return Reply::json_value(body, status); });
}

}  // namespace praxle::test_support
