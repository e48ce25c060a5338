#include "base/channel.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace bf {
namespace {

TEST(Channel, TimedReceiveTellsValueTimeoutAndClosedApart) {
  ManualClock clock;
  auto [tx, rx] = make_channel<int>();
  RecvStatus st = RecvStatus::ok;

  ASSERT_TRUE(tx.send(7));
  EXPECT_EQ(rx.recv_until(clock, clock.now() + std::chrono::seconds(2), &st), 7);
  EXPECT_EQ(st, RecvStatus::ok);

  // Nothing queued and a sender alive: waits until the deadline passes on the clock.
  const auto deadline = clock.now() + std::chrono::seconds(2);
  std::thread mover([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    clock.advance(std::chrono::seconds(2));
  });
  EXPECT_EQ(rx.recv_until(clock, deadline, &st), std::nullopt);
  mover.join();
  EXPECT_EQ(st, RecvStatus::timeout);
  EXPECT_FALSE(rx.try_recv(&st));
  EXPECT_EQ(st, RecvStatus::timeout);

  // A queued value still arrives after the last sender is gone; then the channel is closed.
  ASSERT_TRUE(tx.send(8));
  tx.reset();
  EXPECT_FALSE(tx);
  EXPECT_EQ(rx.recv_until(clock, clock.now(), &st), 8);
  EXPECT_EQ(rx.recv_until(clock, clock.now() + std::chrono::hours(1), &st), std::nullopt);
  EXPECT_EQ(st, RecvStatus::closed);
  EXPECT_EQ(rx.recv(&st), std::nullopt);
  EXPECT_EQ(st, RecvStatus::closed);

  Receiver<int> empty;
  EXPECT_FALSE(empty);
  EXPECT_EQ(empty.recv_until(clock, clock.now(), &st), std::nullopt);
  EXPECT_EQ(st, RecvStatus::closed);
}

}  // namespace
}  // namespace bf
