// The console (handle 2) and the keyboard line.
#include <fcntl.h>
#include <iconv.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/os2.h"

namespace {

// Everything readable on fd within a short wait.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  struct pollfd p = {fd, POLLIN, 0};
  while (poll(&p, 1, 100) > 0 && (p.revents & POLLIN) != 0) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void console_write(const std::string& s) {
  ULONG actual = 0;
  ASSERT_EQ(DosWrite(HF_STDERR, s.data(), static_cast<ULONG>(s.size()), &actual), NO_ERROR);
  EXPECT_EQ(actual, s.size());  // the caller's bytes, however many went out
}

class Console : public ::testing::Test {
 protected:
  void TearDown() override {
    platform_set_console_fd(-1);
    platform_set_keyboard_fd(-1);
  }
};

class Pty : public Console {
 protected:
  void SetUp() override {
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    struct termios t;
    ASSERT_EQ(tcgetattr(slave_, &t), 0);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // bytes out as written
    t.c_lflag |= ECHO | ICANON;
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &t), 0);
    platform_set_console_fd(slave_);
  }
  void TearDown() override {
    Console::TearDown();
    close(master_);
    close(slave_);
  }
  int master_ = -1;
  int slave_ = -1;
};

TEST_F(Console, BytesPassUnchangedToAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  platform_set_console_fd(fds[1]);
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  platform_reset_calls();
  console_write(all);
  console_write("\r\n\xF0\xF0\xF0>> Successful! ");
  EXPECT_EQ(platform_call_count(SVC_WRITE), 0u);
  // Held back until the console's buffer is written out, uncounted.
  EXPECT_EQ(drain(fds[0]), "");
  ASSERT_EQ(DosResetBuffer(HF_STDERR), NO_ERROR);
  EXPECT_EQ(platform_call_count(SVC_FSYNC), 0u);
  close(fds[1]);
  EXPECT_EQ(drain(fds[0]), all + "\r\n\xF0\xF0\xF0>> Successful! ");
  close(fds[0]);
}

TEST_F(Console, ARedirectedConsoleGoesOutInOrderAtEachFlushPoint) {
  // Small writes gather; one that would not fit sends them first, and one
  // larger than the buffer follows them at once. Moving the console to
  // another descriptor, reading the keyboard and showing a prompt each
  // write out what is held first.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(fcntl(fds[0], F_SETPIPE_SZ, 1 << 20), 1 << 20);
  platform_set_console_fd(fds[1]);
  const std::string big(40000, 'b'), filler(30000, 'f');
  console_write("a");
  console_write(filler);
  EXPECT_EQ(drain(fds[0]), "");
  console_write(big);
  EXPECT_EQ(drain(fds[0]), "a" + filler + big);
  int input[2];
  ASSERT_EQ(pipe(input), 0);
  ASSERT_EQ(write(input[1], "line\n", 5), 5);
  platform_set_keyboard_fd(input[0]);
  console_write("before the line");
  char buf[80];
  STRINGINBUF sib = {80, 0};
  ASSERT_EQ(KbdStringIn(buf, &sib, IO_WAIT, 0), NO_ERROR);
  EXPECT_EQ(drain(fds[0]), "before the line");
  console_write("before the prompt");
  ASSERT_EQ(KbdShowPrompt("Password: "), NO_ERROR);
  EXPECT_EQ(drain(fds[0]), "before the prompt");
  console_write("before the move");
  platform_set_console_fd(-1);
  EXPECT_EQ(drain(fds[0]), "before the move");
  close(input[0]);
  close(input[1]);
  close(fds[0]);
  close(fds[1]);
}

// Writes text to a console on a pipe in a child process, ends the child with
// end, and returns what reached the pipe; *status is the child's.
std::string held_at_end(void (*end)(), int* status) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    platform_set_console_fd(fds[1]);
    ULONG actual;
    DosWrite(HF_STDERR, "held ", 5, &actual);
    DosWriteText(HF_STDERR, "text", 4, &actual);
    end();
    _exit(99);
  }
  close(fds[1]);
  waitpid(pid, status, 0);
  const std::string out = drain(fds[0]);
  close(fds[0]);
  return out;
}

TEST_F(Console, WhatIsHeldGoesOutWhenTheProgramEnds) {
  // At DosExit, and when a signal whose default action ends the program
  // arrives: it then still ends the program by that signal.
  int status = 0;
  EXPECT_EQ(held_at_end([] { DosExit(EXIT_PROCESS, 3); }, &status), "held text");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    static int raised;
    raised = sig;
    EXPECT_EQ(held_at_end([] { raise(raised); }, &status), "held text") << sig;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig;
  }
  // A kill that cannot be caught takes what is held with it.
  EXPECT_EQ(held_at_end([] { raise(SIGKILL); }, &status), "");
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST_F(Pty, TerminalShowsCodePage437AsUtf8) {
  console_write("\xF0\xF0\xF0>> ok\r\n");
  EXPECT_EQ(drain(master_), "≡≡≡>> ok\r\n");
  // The whole upper half against the C library's own CP437 table.
  std::string upper;
  for (int b = 0x80; b < 0x100; ++b) upper += static_cast<char>(b);
  iconv_t cd = iconv_open("UTF-8", "CP437");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  char out[1024];
  char* in = upper.data();
  size_t inLeft = upper.size();
  char* o = out;
  size_t outLeft = sizeof out;
  ASSERT_NE(iconv(cd, &in, &inLeft, &o, &outLeft), static_cast<size_t>(-1));
  iconv_close(cd);
  console_write(upper);
  EXPECT_EQ(drain(master_), std::string(out, static_cast<size_t>(o - out)));
}

TEST_F(Console, KeyboardLinesFromAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string input = "secret\r\nnext line\n" + std::string(100, 'x') + "\nin\rside\n\nlast";
  ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fds[1]);
  platform_set_keyboard_fd(fds[0]);
  // A line of more than 80 characters ends after 80: what follows is read
  // by the next call.
  const std::string expected[] = {"secret", "next line", std::string(80, 'x'), std::string(20, 'x'),
                                  "in\rside", "", "last", ""};
  for (const std::string& line : expected) {
    char buf[80];
    STRINGINBUF sib = {80, 0};
    ASSERT_EQ(KbdStringIn(buf, &sib, IO_WAIT, 0), NO_ERROR);
    EXPECT_EQ(std::string(buf, sib.cchIn), line);
  }
  close(fds[0]);
}

TEST_F(Pty, KeyboardEchoIsOffWhileALineIsTyped) {
  platform_set_keyboard_fd(slave_);
  // Type the line only once echo is off, as a user would after the prompt.
  std::thread typist([this] {
    for (int i = 0; i < 500; ++i) {
      struct termios t;
      if (tcgetattr(slave_, &t) == 0 && (t.c_lflag & ECHO) == 0) break;
      usleep(2000);
    }
    (void)!write(master_, "pass word\n", 10);
  });
  char buf[80];
  STRINGINBUF sib = {80, 0};
  const APIRET rc = KbdStringIn(buf, &sib, IO_WAIT, 0);
  typist.join();
  ASSERT_EQ(rc, NO_ERROR);
  EXPECT_EQ(std::string(buf, sib.cchIn), "pass word");
  EXPECT_EQ(drain(master_), "\r\n");  // the line break, never the characters
  struct termios t;
  ASSERT_EQ(tcgetattr(slave_, &t), 0);
  EXPECT_NE(t.c_lflag & ECHO, 0u);  // restored
}

void text_write(const std::string& s) {
  ULONG actual = 0;
  ASSERT_EQ(DosWriteText(HF_STDERR, s.data(), static_cast<ULONG>(s.size()), &actual), NO_ERROR);
  EXPECT_EQ(actual, s.size());
}

TEST_F(Pty, PackageTextIsShownAsUtf8WhenItIsAndItsControlsEscaped) {
  struct Case {
    const char* what;
    std::string text, shown;
  } cases[] = {
      {"UTF-8 stays UTF-8", "caf\xC3\xA9.txt", "caf\xC3\xA9.txt"},
      {"other bytes are code page 437", "caf\x82.txt", "caf\xC3\xA9.txt"},
      {"an escape sequence", "a\x1B[2Jb", "a\\x1B[2Jb"},
      {"a carriage return and a line feed", "x\r\ny", "x\\x0D\\x0Ay"},
      {"a delete", "x\x7F", "x\\x7F"},
      {"a C1 control in UTF-8", "x\xC2\x9B" "31m", "x\\xC2\\x9B31m"},
      {"a C1 control in code page 437 is a letter", "x\x9B", "x\xC2\xA2"},
      {"an overlong form is no UTF-8", "\xC0\xAF", "\xE2\x94\x94\xC2\xBB"},
  };
  for (const auto& c : cases) {
    text_write(c.text);
    EXPECT_EQ(drain(master_), c.shown) << c.what;
  }
  // The engine's own texts keep their line breaks.
  console_write("\r\n\xF0");
  EXPECT_EQ(drain(master_), "\r\n\xE2\x89\xA1");
}

TEST_F(Console, PackageTextPassesUnchangedToAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  platform_set_console_fd(fds[1]);
  const std::string text = "caf\xC3\xA9 \x1B[2J\r\n\x82\x7F";
  text_write(text);
  platform_set_console_fd(-1);
  close(fds[1]);
  EXPECT_EQ(drain(fds[0]), text);
  close(fds[0]);
}

TEST_F(Pty, PromptAndLineBreakGoToTheKeyboardsTerminalOnly) {
  // The console is redirected to a pipe; the keyboard is the terminal.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  platform_set_console_fd(fds[1]);
  platform_set_keyboard_fd(slave_);
  ASSERT_EQ(KbdShowPrompt("Password: "), NO_ERROR);
  EXPECT_EQ(drain(master_), "Password: ");
  std::thread typist([this] {
    for (int i = 0; i < 500; ++i) {
      struct termios t;
      if (tcgetattr(slave_, &t) == 0 && (t.c_lflag & ECHO) == 0) break;
      usleep(2000);
    }
    (void)!write(master_, "pw\n", 3);
  });
  char buf[80];
  STRINGINBUF sib = {80, 0};
  ASSERT_EQ(KbdStringIn(buf, &sib, IO_WAIT, 0), NO_ERROR);
  typist.join();
  EXPECT_EQ(std::string(buf, sib.cchIn), "pw");
  EXPECT_EQ(drain(master_), "\r\n");
  close(fds[1]);
  EXPECT_EQ(drain(fds[0]), "");  // nothing of it in the transcript
  close(fds[0]);
  // A keyboard that is no terminal gets no prompt.
  int input[2];
  ASSERT_EQ(pipe(input), 0);
  platform_set_keyboard_fd(input[0]);
  ASSERT_EQ(KbdShowPrompt("Password: "), NO_ERROR);
  EXPECT_EQ(drain(master_), "");
  close(input[0]);
  close(input[1]);
}

TEST_F(Console, AnEndlessInputWithoutLineEndGivesOneLine) {
  const int zero = open("/dev/zero", O_RDONLY);
  ASSERT_GE(zero, 0);
  platform_set_keyboard_fd(zero);
  alarm(10);  // the old form never returned
  char buf[80];
  STRINGINBUF sib = {80, 0};
  EXPECT_EQ(KbdStringIn(buf, &sib, IO_WAIT, 0), NO_ERROR);
  alarm(0);
  EXPECT_EQ(std::string(buf, sib.cchIn), std::string(80, '\0'));
  close(zero);
}

}  // namespace
