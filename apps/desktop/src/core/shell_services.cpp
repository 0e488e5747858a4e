#include "core/shell_services.hpp"

#include <memory>

namespace praxle::desktop {

OneShotReceiver<FolderChoice> pick_folder(ShellServices& shell, std::string title) {
    auto [sender, receiver] = make_one_shot<FolderChoice>();
    auto cell = std::make_shared<OneShotSender<FolderChoice>>(std::move(sender));
    shell.pick_folder(std::move(title),
                      [cell](FolderChoice choice) { (void)cell->send(std::move(choice)); });
    return std::move(receiver);
}

}  // namespace praxle::desktop
