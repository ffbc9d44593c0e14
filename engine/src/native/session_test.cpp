// Sessions in this process: against a page that never reads, and one
// whose queue is quiet but for what the test puts in it.
#include "engine/src/native/session.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "engine/src/native/serve.h"
#include "engine/src/native/wsclient_for_test.h"

namespace marbulon::engine::native {
namespace {

using testing::WsClient;

// A listener on a loopback port of the system's choice: its descriptor, or
// -1, and the port.
int loopback_listener(int* port) {
  auto l = bind_listener("127.0.0.1:0");
  if (!l) return -1;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(*l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(*l);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return *l;
}

TEST(SessionQueue, APageThatNeverReadsIsDroppedAndWhatWaitedForItFreed) {
  int port = 0;
  int lfd = loopback_listener(&port);
  ASSERT_GE(lfd, 0);

  auto [ui_tx, ui_rx] = make_ui_queue();
  EventReceiver events;
  events.rx = std::move(ui_rx);
  auto [cmd_tx, cmd_rx] = make_queue<AudioCmd>();
  SessionCtx ctx;
  ctx.commands = cmd_tx;
  auto ended = std::async(std::launch::async, [&] {
    int fd = accept(lfd, nullptr, nullptr);
    // Small socket buffers: the page's side fills after a few frames.
    int small = 16 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    return serve_ui(fd, ctx, events);
  });

  WsClient page(port);
  int small = 4 * 1024;
  setsockopt(page.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_NE(page.upgrade().find("101"), std::string::npos);
  for (int i = 0; i < 500 && !ui_tx.attached(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(ui_tx.attached());

  // What an engine left bouncing queues: chunk after chunk, as fast as it
  // can. The page reads nothing from here on.
  size_t queued = 0;
  bool refused = false;
  for (size_t i = 0; i < 4 * kUiQueueLimit && !refused; i++) {
    UiOut item{ui::Capture{std::vector<float>(2 * 1024, 0.25f), 1024}};
    if (ui_tx.send(item)) queued++;
    else refused = true;
  }
  EXPECT_TRUE(refused) << "the queue took " << queued << " chunks for a page that reads nothing";
  EXPECT_LE(queued, 2 * kUiQueueLimit);

  // The session's write is never taken: it gives the page up.
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto st = ended.get();
  EXPECT_FALSE(st.has_value());
  EXPECT_FALSE(ui_tx.attached());
  EXPECT_FALSE(events.rx.try_recv().has_value()) << "items queued for the page outlived it";
  close(lfd);
}

// The session sleeps until the page sends or an item is queued: with no
// engine filling the queue, a ping is still answered at once, and items
// queued while it sleeps (one alone, a group, one from a thread of its own)
// reach the page without the page sending anything.
TEST(SessionQueue, AQuietSessionAnswersPingsAndWakesForWhatIsQueued) {
  int port = 0;
  int lfd = loopback_listener(&port);
  ASSERT_GE(lfd, 0);

  auto [ui_tx, ui_rx] = make_ui_queue();
  ASSERT_NE(ui_rx.bell(), nullptr);
  EventReceiver events;
  events.rx = std::move(ui_rx);
  auto [cmd_tx, cmd_rx] = make_queue<AudioCmd>();
  SessionCtx ctx;
  ctx.commands = cmd_tx;
  auto ended = std::async(std::launch::async, [&] {
    int fd = accept(lfd, nullptr, nullptr);
    return serve_ui(fd, ctx, events);
  });

  WsClient page(port);
  ASSERT_NE(page.upgrade().find("101"), std::string::npos);
  EXPECT_NE(page.next().second.find("\"type\":\"hello\""), std::string::npos);
  for (int i = 0; i < 500 && !ui_tx.attached(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(ui_tx.attached());

  page.frame(0x9, "hi");
  auto pong = page.next(5000);
  EXPECT_EQ(pong.first, 0xA);
  EXPECT_EQ(pong.second, "hi");

  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it go back to sleep
  ui_tx.send(UiOut{ui::Text{"{\"type\":\"one\"}\n"}});
  EXPECT_EQ(page.next(5000), (std::pair<int, std::string>{1, "{\"type\":\"one\"}"}));

  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  UiSender::Chain group;
  group.add(ui::Text{"{\"type\":\"two\"}\n{\"type\":\"three\"}\n"});
  ASSERT_TRUE(ui_tx.send(group));
  EXPECT_EQ(page.next(5000).second, "{\"type\":\"two\"}");
  EXPECT_EQ(page.next(5000).second, "{\"type\":\"three\"}");

  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::thread([tx = ui_tx] { tx.send(UiOut{ui::Text{"{\"type\":\"four\"}\n"}}); }).join();
  EXPECT_EQ(page.next(5000).second, "{\"type\":\"four\"}");

  page.frame(0x8, "\x03\xe8");
  EXPECT_EQ(page.next(5000).first, 0x8);
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(ended.get().has_value());
  close(lfd);
}

}  // namespace
}  // namespace marbulon::engine::native
