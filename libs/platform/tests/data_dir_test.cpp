#include "praxle/platform/data_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

class EnvGuard {
  public:
    explicit EnvGuard(const char* name) : name_(name) {
        if (const char* v = std::getenv(name))
            old_ = v;
    }
    ~EnvGuard() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }
    void set(const char* value) {
        if (value)
            setenv(name_, value, 1);
        else
            unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(DataDir, FollowsXdgRules) {
    EnvGuard xdg("XDG_DATA_HOME"), home("HOME");
    struct Case {
        const char* xdg;
        const char* home;
        std::optional<std::string> want;
    } cases[] = {
        {"/x/data", "/home/u", "/x/data/com.praxle.desktop"},
        {"relative/data", "/home/u", "/home/u/.local/share/com.praxle.desktop"},
        {"", "/home/u", "/home/u/.local/share/com.praxle.desktop"},
        {nullptr, "/home/u", "/home/u/.local/share/com.praxle.desktop"},
        {nullptr, nullptr, std::nullopt},
        {nullptr, "rel", std::nullopt},
    };
    for (const auto& c : cases) {
        xdg.set(c.xdg);
        home.set(c.home);
        auto got = praxle::platform::app_data_dir();
        ASSERT_EQ(got.has_value(), c.want.has_value()) << (c.xdg ? c.xdg : "(unset)");
        if (got) {
            EXPECT_EQ(got->string(), *c.want);
        }
    }
}

}  // namespace
