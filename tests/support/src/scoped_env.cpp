#include "praxle/test_support/scoped_env.hpp"

#include <cstdlib>

namespace praxle::test_support {

ScopedEnv::~ScopedEnv() {
    // Restored in reverse, so a name changed twice gets its first value back.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second)
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else
            ::unsetenv(it->first.c_str());
    }
}

void ScopedEnv::save(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
}

}  // namespace praxle::test_support
