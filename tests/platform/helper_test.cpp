// The helper thread: a job runs beside the caller and is done when
// DosWaitHelper returns, each job after the one before, and a child of fork
// gets a helper of its own.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "platform/os2.h"

namespace {

struct Jobs {
  std::vector<int> done;  // the jobs in the order they finished
  pthread_t caller;
  bool besideTheCaller = true;
};
Jobs jobs;
int nextJob;

void slow_job(void* arg) {
  usleep(20000);
  if (pthread_equal(pthread_self(), jobs.caller)) jobs.besideTheCaller = false;
  jobs.done.push_back(*static_cast<int*>(arg));
}

TEST(Helper, JobsRunInTurnBesideTheCallerAndInAForkedChild) {
  jobs = Jobs{};
  jobs.caller = pthread_self();
  int numbers[4] = {1, 2, 3, 4};
  for (int& n : numbers) DosRunHelper(slow_job, &n);
  DosWaitHelper();
  EXPECT_EQ(jobs.done, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_TRUE(jobs.besideTheCaller);

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    jobs = Jobs{};
    jobs.caller = pthread_self();
    nextJob = 5;
    DosRunHelper(slow_job, &nextJob);
    DosWaitHelper();
    _exit(jobs.done == std::vector<int>{5} && jobs.besideTheCaller ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
