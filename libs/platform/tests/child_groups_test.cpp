#include "praxle/platform/child_groups.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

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

TEST(ChildGroups, AStampedGroupIsEndedOnlyWhileItsLeaderIsTheStampedProcess) {
    pid_t leader = ::fork();
    ASSERT_GE(leader, 0);
    if (leader == 0) {
        ::setpgid(0, 0);
        ::pause();
        ::_exit(0);
    }
    ::setpgid(leader, leader);  // also here, so the group exists before we signal it
    std::optional<ProcessStamp> stamp = stamp_process(leader);
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->pid, leader);
    EXPECT_FALSE(stamp->boot_id.empty());

    // A pid that now belongs to a process started at another time, or in another boot.
    ProcessStamp later = *stamp;
    later.start_time += 1;
    ProcessStamp other_boot = *stamp;
    other_boot.boot_id = "00000000-0000-0000-0000-000000000000";
    ProcessStamp gone{0x3ffffff0, stamp->start_time, stamp->boot_id};
    for (const ProcessStamp& wrong : {later, other_boot, gone})
        EXPECT_FALSE(end_group_if_same(wrong));
    int status = 0;
    EXPECT_EQ(::waitpid(leader, &status, WNOHANG), 0) << "the leader was signalled";

    EXPECT_TRUE(end_group_if_same(*stamp));
    ASSERT_EQ(::waitpid(leader, &status, 0), leader);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_FALSE(process_start_time(leader));
}

}  // namespace
}  // namespace praxle::platform
