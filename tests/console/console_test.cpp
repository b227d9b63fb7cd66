// The console operations' exact bytes and the banner, in process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "console/console.h"
#include "harness.h"
#include "platform/os2.h"

namespace {

// Captures what the console operations write while it lives.
class Capture {
 public:
  // Nothing reads the pipe until take(), so what is written in between has to fit the pipe's
  // buffer or the writer would block.
  Capture() {
    EXPECT_EQ(pipe(fds), 0);
    platform_set_console_fd(fds[1]);
  }
  // Call it once for each Capture, as it closes both ends. The console is detached first, so that
  // no later write goes to a closed descriptor; the write end must be closed before reading, or
  // read would wait forever instead of returning 0.
  std::string take() {
    platform_set_console_fd(-1);
    close(fds[1]);
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) s.append(buf, size_t(n));
    close(fds[0]);
    return s;
  }

 private:
  int fds[2];
};

TEST(Console, OperationsWriteExactBytes) {
  ASSERT_TRUE(message_table_load());
  struct Case {
    const char* what;
    // Lambdas without captures convert to this plain function pointer.
    void (*op)();
    std::string expected;
  } cases[] = {
      {"con_text of an empty text", [] { con_text(""); }, " "},
      {"con_text", [] { con_text("A\\B.TXT"); }, "A\\B.TXT "},
      {"con_newline", [] { con_newline(); }, "\r\n "},
      {"con_number 0", [] { con_number(0); }, "00000000"},
      {"con_number 65535", [] { con_number(65535); }, "00065535"},
      {"con_number 1234", [] { con_number(1234); }, "00001234"},
      {"con_message -1", [] { con_message(-1); }, ""},
      {"con_message past the last text", [] { con_message(MESSAGE_COUNT); }, ""},
      {"con_message of text 6, which is one space", [] { con_message(6); }, "  "},
      {"con_message of an outcome", [] { con_message(MSG_SUCCESSFUL); }, "\xF0\xF0\xF0>> Successful! "},
  };
  for (const auto& c : cases) {
    // A new pipe for each case keeps the bytes of one operation from running into the next.
    Capture cap;
    c.op();
    EXPECT_EQ(cap.take(), c.expected) << c.what;
  }
}

TEST(Console, MessageTableHoldsEveryText) {
  ASSERT_TRUE(message_table_load());
  for (int i = 0; i < MESSAGE_COUNT; i++)
    EXPECT_STREQ(message_table.text[i], harness::MESSAGES[i]) << "message " << i;
}

TEST(Console, BannerBytes) {
  ASSERT_TRUE(message_table_load());
  Capture cap;
  // The banner is the run of messages between these two numbers, both included.
  for (int16_t i = MSG_BANNER_NAME; i <= MSG_BANNER_USAGE; i++) con_message(i);
  std::string banner = cap.take();
  EXPECT_EQ(banner, harness::Transcript().banner().bytes);
  EXPECT_EQ(banner.substr(0, 2), "\r\n");
  // The closing bytes are those of con_newline, with its space after the line end.
  EXPECT_EQ(banner.substr(banner.size() - 3), "\r\n ");
}

}  // namespace
