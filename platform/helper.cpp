// The helper thread: one job at a time runs beside the caller, so that pure
// computation on memory (the digest of a block just written) overlaps the
// caller's own work (making the next block).
#include <limits.h>
#include <pthread.h>

#include "platform/internal.h"

namespace {

struct Helper {
  pthread_mutex_t lock;
  pthread_cond_t changed;  // a job was handed over, or one finished
  void (*job)(void*);
  void* arg;
  bool busy;      // a job is handed over and not finished
  bool onCaller;   // no thread could be started: jobs run on the caller's
  bool started;   // the state is this process's (a child of fork starts anew)
};
Helper helper;

// A child of fork has only the thread that forked, and the state as the
// parent had it: its first job starts a thread of its own.
void forked_child() { helper.started = false; }

void* helper_main(void*) {
  pthread_mutex_lock(&helper.lock);
  for (;;) {
    while (!helper.busy) pthread_cond_wait(&helper.changed, &helper.lock);
    void (*job)(void*) = helper.job;
    void* arg = helper.arg;
    pthread_mutex_unlock(&helper.lock);
    job(arg);
    pthread_mutex_lock(&helper.lock);
    helper.busy = false;
    pthread_cond_broadcast(&helper.changed);
  }
}

// Starts the thread on first use, and again in a child of fork.
void helper_start() {
  if (helper.started) return;
  static bool registered = false;
  if (!registered) registered = pthread_atfork(nullptr, nullptr, forked_child) == 0;
  pthread_mutex_init(&helper.lock, nullptr);
  pthread_cond_init(&helper.changed, nullptr);
  helper.busy = false;
  helper.onCaller = true;
  helper.started = true;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  // A job computes on memory it is given: the smallest stack serves.
  pthread_attr_setstacksize(&attr, PTHREAD_STACK_MIN < 65536 ? 65536 : PTHREAD_STACK_MIN);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // The thread starts with the signals that end the program blocked: their
  // handler writes out the console's buffer, which only the caller fills.
  sigset_t ending, before;
  platform_detail::ending_signals(&ending);
  const bool masked = pthread_sigmask(SIG_BLOCK, &ending, &before) == 0;
  pthread_t thread;
  if (pthread_create(&thread, &attr, helper_main, nullptr) == 0) helper.onCaller = false;
  if (masked) pthread_sigmask(SIG_SETMASK, &before, nullptr);
  pthread_attr_destroy(&attr);
}

}  // namespace

void DosRunHelper(void (*job)(void* arg), void* arg) {
  DosWaitHelper();
  helper_start();
  if (helper.onCaller) {
    job(arg);
    return;
  }
  pthread_mutex_lock(&helper.lock);
  helper.job = job;
  helper.arg = arg;
  helper.busy = true;
  pthread_cond_broadcast(&helper.changed);
  pthread_mutex_unlock(&helper.lock);
}

void DosWaitHelper() {
  if (!helper.started || helper.onCaller) return;
  pthread_mutex_lock(&helper.lock);
  while (helper.busy) pthread_cond_wait(&helper.changed, &helper.lock);
  pthread_mutex_unlock(&helper.lock);
}
