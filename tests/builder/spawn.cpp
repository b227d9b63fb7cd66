// Children with pipes and terminals for the builder's tests.
#include "spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace spawn {

namespace {

// The two ends of a stream: what the child gets as its descriptor, what the
// parent reads (-1 for a file, read afterwards).
struct Ends {
  int child = -1, parent = -1;
};

// Opens one stream and hands both descriptors to the caller, who must close them. All are
// close-on-exec, so the program started later doesn't inherit the originals.
Ends make_stream(Stream kind, const std::string& file, unsigned short columns) {
  Ends e;
  if (kind == Stream::File) {
    e.child = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  } else if (kind == Stream::Pipe) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    e.parent = p[0];
    e.child = p[1];
  } else {
    e.parent = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (e.parent < 0 || grantpt(e.parent) != 0 || unlockpt(e.parent) != 0) throw std::runtime_error("pty");
    e.child = open(ptsname(e.parent), O_RDWR | O_NOCTTY | O_CLOEXEC);
    winsize size{24, columns, 0, 0};
    if (columns && ioctl(e.parent, TIOCSWINSZ, &size) != 0) throw std::runtime_error("pty size");
  }
  if (e.child < 0) throw std::runtime_error("cannot open a stream for the child");
  return e;
}

void exec_child(const std::vector<std::string>& argv, const std::string& dir, const std::vector<std::string>& env,
                int in, int out, int err) {
  // The copies made by dup2 lack the close-on-exec flag, so 0, 1 and 2 survive execv.
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  // The child starts as from a shell: no signal ignored or blocked.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // putenv keeps the pointer itself, so the strings in env must stay alive until execv.
  for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
  if (chdir(dir.c_str()) != 0) _exit(120);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // execv doesn't search PATH, and a relative argv[0] is resolved against dir because chdir came
  // first.
  execv(args[0], args.data());
  _exit(121);
}

// An exit with 3 gives 3; a death by signal 9 gives 128 + 9 = 137, as a shell reports it.
int decode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

harness::RunResult run(const std::vector<std::string>& argv, const std::string& dir, const Setup& setup) {
  harness::TempDir scratch;
  Ends out = make_stream(setup.out, scratch / "out", setup.columns),
       err = make_stream(setup.err, scratch / "err", setup.columns);
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = fork();
  if (pid == 0) exec_child(argv, dir, setup.env, in, out.child, err.child);
  close(in);
  // While the parent holds a copy of a pipe's write end, read never reports the end and the loop
  // below would not finish.
  close(out.child);
  close(err.child);
  harness::RunResult r;
  // Both readable ends until each reports its end (a terminal reports EIO
  // once the child has closed it).
  std::string* sinks[2] = {&r.out, &r.err};
  int fds[2] = {out.parent, err.parent};
  for (;;) {
    pollfd p[2];
    // which maps a poll slot back to its stream: with fds {-1, 7}, slot 0 holds standard error and
    // which[0] is 1.
    int count = 0, which[2];
    for (int k = 0; k < 2; k++)
      if (fds[k] >= 0) {
        p[count] = {fds[k], POLLIN, 0};
        which[count++] = k;
      }
    if (count == 0) break;
    if (poll(p, nfds_t(count), -1) < 0) continue;
    for (int j = 0; j < count; j++) {
      // A closed far end may raise POLLHUP without POLLIN; the read must still happen, since its
      // result of 0 or -1 retires the descriptor.
      if (!(p[j].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = read(p[j].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[which[j]]->append(buf, size_t(n));
      } else {
        close(p[j].fd);
        fds[which[j]] = -1;
      }
    }
  }
  int status = 0;
  // Waiting comes after draining: a child blocked on a full pipe would never exit.
  waitpid(pid, &status, 0);
  r.status = decode(status);
  if (setup.out == Stream::File) r.out = harness::read_file(scratch / "out");
  if (setup.err == Stream::File) r.err = harness::read_file(scratch / "err");
  return r;
}

Running::Running(const std::vector<std::string>& argv, const std::string& dir, const std::vector<std::string>& env) {
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  pid = fork();
  if (pid == 0) exec_child(argv, dir, env, null, null, null);
  close(null);
}

Running::~Running() {
  // A reaped pid may be reused by the system, so the signal goes out only after running() has
  // checked.
  if (running()) kill(pid, SIGKILL);
  wait();
}

int Running::wait() {
  // A child can be reaped once; later calls return the stored status.
  if (!reaped) {
    waitpid(pid, &status, 0);
    reaped = true;
  }
  return status;
}

bool Running::running() {
  if (reaped) return false;
  // WNOHANG gives 0 while the child runs. Once it has ended, this call reaps it and keeps the
  // status for wait().
  if (waitpid(pid, &status, WNOHANG) == pid) reaped = true;
  return !reaped;
}

}  // namespace spawn
