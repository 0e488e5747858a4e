#include "praxle/base/one_shot.hpp"

namespace praxle {

std::string_view recv_error_text(RecvError error) noexcept {
    switch (error) {
        case RecvError::closed:
            return "closed without an answer";
        case RecvError::cancelled:
            return "cancelled";
        case RecvError::timed_out:
            return "timed out";
    }
    return "unknown";
}

}  // namespace praxle
