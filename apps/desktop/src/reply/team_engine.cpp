#include "reply/team_engine.hpp"

#include "core/app.hpp"

namespace praxle::desktop {

std::shared_ptr<const TeamEngine> team_engine(const App& app) {
    return app.state<TeamEngine>();
}

}  // namespace praxle::desktop
