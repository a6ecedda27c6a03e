// The native dialogs at the end of the program's life: a worker that asks for a dialog after
// the event loop has ended, or is still waiting when it ends, is refused at once and never
// reaches the application object that is about to be destroyed.
#include "desktop/native_dialogs.h"

#include <QApplication>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

tesk::app::DialogOptions saveOptions() {
  return {"Export Server Configuration", "x.json", {{"JSON Files (*.json)", "*.json"}}};
}

TEST(NativeDialogsShutdown, AWaitingWorkerIsReleasedWhenTheGateCloses) {
  tesk::desktop::NativeDialogs dialogs;
  // No event loop runs (as after QApplication::exec returned): nobody will ever show this.
  auto asked =
      std::async(std::launch::async, [&] { return dialogs.SaveFileDialog(saveOptions()); });
  EXPECT_EQ(asked.wait_for(300ms), std::future_status::timeout);
  dialogs.close();
  ASSERT_EQ(asked.wait_for(5s), std::future_status::ready) << "the worker still waits";
  auto r = asked.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the application is closing");
}

TEST(NativeDialogsShutdown, RequestsAfterCloseAreRefusedAtOnce) {
  tesk::desktop::NativeDialogs dialogs;
  dialogs.close();
  dialogs.close();
  for (int i = 0; i < 2; ++i) {
    auto asked = std::async(std::launch::async, [&] {
      return i == 0 ? dialogs.SaveFileDialog(saveOptions()) : dialogs.OpenFileDialog(saveOptions());
    });
    ASSERT_EQ(asked.wait_for(5s), std::future_status::ready);
    auto r = asked.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "the application is closing");
  }
  // On the GUI thread itself too.
  auto r = dialogs.OpenFileDialog(saveOptions());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the application is closing");
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
