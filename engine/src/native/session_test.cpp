// One session in this process against a page that never reads.
#include "engine/src/native/session.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "engine/src/native/wsclient_for_test.h"

namespace marbulon::engine::native {
namespace {

using testing::WsClient;

TEST(SessionQueue, APageThatNeverReadsIsDroppedAndWhatWaitedForItFreed) {
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(lfd, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);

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

  WsClient page(ntohs(a.sin_port));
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

}  // namespace
}  // namespace marbulon::engine::native
