// The error box on a virtual display: the real zenity shows a window under the launcher's title,
// and a close request ends notify_error.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/files.h"
#include "launcher/launcher_log.h"
#include "tests/launcher/x_display.h"

namespace tavek::launcher {
namespace {

TEST(ErrorBox, RealZenityShowsTheTitleAndClosesOnRequest) {
  testing::VirtualDisplay display;
  if (!platform::find_on_path("zenity")) GTEST_SKIP() << "zenity is not installed";
  if (!display.start()) GTEST_SKIP() << "Xvfb is not available";
  ::setenv("DISPLAY", display.name().c_str(), 1);
  files::TempDir dir;
  Installation inst{dir.path(), ""};

  Display* d = XOpenDisplay(display.name().c_str());
  ASSERT_NE(d, nullptr);
  std::atomic<bool> returned{false};
  std::thread shown([&] {
    notify_error(inst, "تعذر تشغيل الخادم\nالسطر الثاني");
    returned = true;
  });
  std::vector<Window> boxes;
  for (int i = 0; i < 1500 && boxes.empty(); ++i) {
    boxes = testing::windows_titled(d, DIALOG_TITLE);
    if (boxes.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(boxes.empty()) << "no window titled " << DIALOG_TITLE;
  EXPECT_FALSE(returned);  // modal: the call waits for the user
  for (Window w : boxes) testing::request_close(d, w);
  if (boxes.empty()) display.stop();  // the box goes with its display
  shown.join();
  XCloseDisplay(d);
  EXPECT_TRUE(returned);
  EXPECT_NE(files::read(inst.file(STARTUP_LOG))->find("] ERROR: تعذر تشغيل الخادم\nالسطر الثاني\n"),
            std::string::npos);
  ::unsetenv("DISPLAY");
}

}  // namespace
}  // namespace tavek::launcher
