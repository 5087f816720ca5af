#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

namespace {

using boost::asio::detail::dynamic_poll_reactor;
using boost::asio::ip::tcp;
using namespace std::chrono_literals;

bool UsesEpoll(boost::asio::io_context &io) {
   return boost::asio::use_service<boost::asio::detail::reactor>(io).uses_epoll();
}

// Installs a probe filter for the lifetime of the guard.
struct ProbeFilterGuard {
   explicit ProbeFilterGuard(dynamic_poll_reactor::probe_filter f) {
      dynamic_poll_reactor::set_probe_filter_for_test(f);
   }
   ~ProbeFilterGuard() { dynamic_poll_reactor::set_probe_filter_for_test(nullptr); }
};

int FailPipeReadEnd(int index, int result) { return index == 2 ? EBADF : result; }
int FailFirst(int index, int result) { return index == 0 ? EINVAL : result; }

TEST(DynamicPollReactorChoice, ProbeDecidesPerContext) {
   struct Case {
      const char *name;
      dynamic_poll_reactor::probe_filter filter;
      bool epoll;
   };
   const Case cases[] = {
      {"working epoll", nullptr, true},
      {"one probe kind refused", FailPipeReadEnd, false},
   };
   for (const Case &c : cases) {
      ProbeFilterGuard guard(c.filter);
      boost::asio::io_context io;
      EXPECT_EQ(UsesEpoll(io), c.epoll) << c.name;
   }
}

TEST(DynamicPollReactorChoice, TwoContextsChooseIndependently) {
   boost::asio::io_context withEpoll;
   ASSERT_TRUE(UsesEpoll(withEpoll));
   ProbeFilterGuard guard(FailFirst);
   boost::asio::io_context withPoll;
   EXPECT_FALSE(UsesEpoll(withPoll));
   EXPECT_TRUE(UsesEpoll(withEpoll));
}

// Every behaviour below must be the same whichever implementation runs.
class ReactorBehaviour : public testing::TestWithParam<bool> {
protected:
   void SetUp() override {
      if (!GetParam()) {
         dynamic_poll_reactor::set_probe_filter_for_test(FailFirst);
      }
      io_ = std::make_unique<boost::asio::io_context>();
      const bool epoll = UsesEpoll(*io_);  // the reactor is made, and chooses, on first use
      dynamic_poll_reactor::set_probe_filter_for_test(nullptr);
      ASSERT_EQ(epoll, GetParam());
   }

   // Runs until nothing is left, failing rather than hanging if that takes unreasonably long.
   void RunToCompletion() {
      auto deadline = std::chrono::steady_clock::now() + 20s;
      while (!io_->stopped() && std::chrono::steady_clock::now() < deadline) {
         io_->run_for(100ms);
      }
      ASSERT_TRUE(io_->stopped()) << "I/O context did not run out of work";
   }

   std::unique_ptr<boost::asio::io_context> io_;
};

TEST_P(ReactorBehaviour, TcpEchoRoundTrips) {
   tcp::acceptor acceptor(*io_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
   tcp::socket server(*io_);
   tcp::socket client(*io_);
   std::array<char, 5> serverBuf{};
   std::array<char, 5> reply{};
   const std::string message = "hello";
   boost::system::error_code lastError;

   acceptor.async_accept(server, [&](const boost::system::error_code &ec) {
      ASSERT_FALSE(ec) << ec.message();
      boost::asio::async_read(server, boost::asio::buffer(serverBuf), [&](const boost::system::error_code &ec, size_t) {
         ASSERT_FALSE(ec) << ec.message();
         boost::asio::async_write(server, boost::asio::buffer(serverBuf),
                                  [&](const boost::system::error_code &ec, size_t) { ASSERT_FALSE(ec); });
      });
   });
   client.async_connect(acceptor.local_endpoint(), [&](const boost::system::error_code &ec) {
      ASSERT_FALSE(ec) << ec.message();
      boost::asio::async_write(client, boost::asio::buffer(message), [&](const boost::system::error_code &ec, size_t) {
         ASSERT_FALSE(ec);
         boost::asio::async_read(client, boost::asio::buffer(reply),
                                 [&](const boost::system::error_code &ec, size_t) { lastError = ec; });
      });
   });
   RunToCompletion();
   EXPECT_FALSE(lastError);
   EXPECT_EQ(std::string(reply.data(), reply.size()), message);
}

TEST_P(ReactorBehaviour, HangUpCompletesPendingRead) {
   int fds[2];
   ASSERT_EQ(::pipe(fds), 0);
   boost::asio::posix::stream_descriptor reader(*io_, fds[0]);
   char byte;
   boost::system::error_code result;
   reader.async_read_some(boost::asio::buffer(&byte, 1),
                          [&](const boost::system::error_code &ec, size_t) { result = ec; });
   std::thread closer([&] { ::close(fds[1]); });
   RunToCompletion();
   closer.join();
   EXPECT_EQ(result, boost::asio::error::eof);
}

TEST_P(ReactorBehaviour, CancelAbortsPendingOperationsOnly) {
   int fds[2];
   ASSERT_EQ(::pipe(fds), 0);
   boost::asio::posix::stream_descriptor reader(*io_, fds[0]);
   boost::asio::posix::stream_descriptor writer(*io_, fds[1]);
   writer.cancel();  // nothing pending: must be harmless
   char a, b;
   std::vector<int> errors;
   auto record = [&](const boost::system::error_code &ec, size_t) { errors.push_back(ec.value()); };
   reader.async_read_some(boost::asio::buffer(&a, 1), record);
   reader.async_read_some(boost::asio::buffer(&b, 1), record);
   io_->poll();
   reader.cancel();
   RunToCompletion();
   EXPECT_EQ(errors, (std::vector<int>{ECANCELED, ECANCELED}));
}

TEST_P(ReactorBehaviour, PostFromAnotherThreadWakesBlockedRun) {
   int fds[2];
   ASSERT_EQ(::pipe(fds), 0);
   boost::asio::posix::stream_descriptor reader(*io_, fds[0]);
   char byte;
   reader.async_read_some(boost::asio::buffer(&byte, 1), [](const boost::system::error_code &, size_t) {});
   bool ran = false;
   std::thread poster([&] {
      std::this_thread::sleep_for(20ms);  // lets run() block first; correctness does not depend on it
      boost::asio::post(*io_, [&] {
         ran = true;
         reader.cancel();
      });
   });
   RunToCompletion();
   poster.join();
   ::close(fds[1]);
   EXPECT_TRUE(ran);
}

TEST_P(ReactorBehaviour, TimersFireInExpiryOrder) {
   std::vector<int> order;
   std::vector<std::unique_ptr<boost::asio::steady_timer>> timers;
   for (auto [id, delay] : {std::pair{3, 30ms}, {1, 10ms}, {4, 40ms}, {2, 20ms}}) {
      timers.push_back(std::make_unique<boost::asio::steady_timer>(*io_, delay));
      timers.back()->async_wait([&order, id = id](const boost::system::error_code &ec) {
         ASSERT_FALSE(ec);
         order.push_back(id);
      });
   }
   RunToCompletion();
   EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST_P(ReactorBehaviour, ZeroDelayCompletesOnNextRun) {
   boost::asio::steady_timer timer(*io_, 0s);
   bool done = false;
   timer.async_wait([&](const boost::system::error_code &ec) { done = !ec; });
   auto deadline = std::chrono::steady_clock::now() + 5s;
   while (!done && std::chrono::steady_clock::now() < deadline) {
      io_->run_one_for(1s);
   }
   EXPECT_TRUE(done);
}

TEST_P(ReactorBehaviour, CancelReportsNumberOfWaitsCancelled) {
   boost::asio::steady_timer idle(*io_, 1h);
   EXPECT_EQ(idle.cancel(), 0u);

   boost::asio::steady_timer timer(*io_, 1h);
   std::vector<boost::system::error_code> results;
   timer.async_wait([&](const boost::system::error_code &ec) { results.push_back(ec); });
   timer.async_wait([&](const boost::system::error_code &ec) { results.push_back(ec); });
   EXPECT_EQ(timer.cancel(), 2u);
   RunToCompletion();
   ASSERT_EQ(results.size(), 2u);
   EXPECT_EQ(results[0], boost::asio::error::operation_aborted);
   EXPECT_EQ(results[1], boost::asio::error::operation_aborted);
}

TEST_P(ReactorBehaviour, MovedTimerKeepsItsWait) {
   boost::asio::steady_timer first(*io_, 5ms);
   bool fired = false;
   first.async_wait([&](const boost::system::error_code &ec) { fired = !ec; });
   boost::asio::steady_timer second(std::move(first));
   RunToCompletion();
   EXPECT_TRUE(fired);
}

INSTANTIATE_TEST_SUITE_P(EpollAndPoll, ReactorBehaviour, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool> &info) { return info.param ? "Epoll" : "Poll"; });

}  // namespace
