#include "praxle/platform/child_groups.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace praxle::platform {
namespace {

TEST(ChildGroups, EndingKillsEveryTrackedGroupWithItsGrandchildren) {
    // Orphaned grandchildren come back to us, so the test can see them end too.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A group leader whose own child stays in its group; both only wait.
        ::setpgid(0, 0);
        if (::fork() == 0) {
            ::pause();
            ::_exit(0);
        }
        char byte = 1;
        (void)!::write(ready[1], &byte, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);

    track_child_group(child);
    end_all_child_groups();

    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    pid_t grandchild = ::waitpid(-child, &status, 0);
    EXPECT_GT(grandchild, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

}  // namespace
}  // namespace praxle::platform
