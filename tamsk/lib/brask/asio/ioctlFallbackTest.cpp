#include "tamsk/lib/brask/asio/ioctlFallback.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <gtest/gtest.h>

#include "tamsk/lib/brask/asio/streamTestSupport.h"

namespace Brask::System {
namespace {

using Testing::FdPair;

std::atomic<int> gFionbioCalls{0};

// A driver that knows no FIONBIO, and no FIONREAD either; every other request reaches the kernel.
int RefusingIoctl(int fd, unsigned long request, void *argument) {
   if (request == FIONBIO) {
      gFionbioCalls.fetch_add(1);
   }
   if (request == FIONBIO || request == FIONREAD) {
      errno = ENOTTY;
      return -1;
   }
   return static_cast<int>(syscall(SYS_ioctl, fd, request, argument));
}

class IoctlFallbackTest : public ::testing::Test {
protected:
   void Refuse() { SetNextIoctlForTest(&RefusingIoctl); }
   void TearDown() override { SetNextIoctlForTest(nullptr); }
};

TEST_F(IoctlFallbackTest, RefusedFionbioSwitchesTheModeWithFcntlAndKeepsOtherFlags) {
   FdPair pipe = FdPair::Pipe();
   ASSERT_EQ(fcntl(pipe.fd[1], F_SETFL, O_APPEND), 0);
   Refuse();
   int on = 1;
   EXPECT_EQ(ioctl(pipe.fd[1], FIONBIO, &on), 0);
   EXPECT_EQ(fcntl(pipe.fd[1], F_GETFL) & (O_NONBLOCK | O_APPEND), O_NONBLOCK | O_APPEND);
   int off = 0;
   EXPECT_EQ(ioctl(pipe.fd[1], FIONBIO, &off), 0);
   EXPECT_EQ(fcntl(pipe.fd[1], F_GETFL) & (O_NONBLOCK | O_APPEND), O_APPEND);
}

TEST_F(IoctlFallbackTest, FailuresThatAreNotARefusedFionbioPassThrough) {
   FdPair pipe = FdPair::Pipe();
   int closed = pipe.Take(0);
   ::close(closed);
   int on = 1;
   // The C library's own answer on a closed descriptor.
   errno = 0;
   EXPECT_EQ(ioctl(closed, FIONBIO, &on), -1);
   EXPECT_EQ(errno, EBADF);

   Refuse();
   int available = 0;
   errno = 0;
   EXPECT_EQ(ioctl(pipe.fd[1], FIONREAD, &available), -1);
   EXPECT_EQ(errno, ENOTTY);
   EXPECT_EQ(fcntl(pipe.fd[1], F_GETFL) & O_NONBLOCK, 0);

   // The fallback's own fcntl fails on a closed descriptor: the refusal is reported, not EBADF.
   errno = 0;
   EXPECT_EQ(ioctl(closed, FIONBIO, &on), -1);
   EXPECT_EQ(errno, ENOTTY);
}

TEST_F(IoctlFallbackTest, SocketsAnswerFionbioThemselves) {
   FdPair pair = FdPair::SocketPair();
   int on = 1;
   EXPECT_EQ(ioctl(pair.fd[0], FIONBIO, &on), 0);
   EXPECT_NE(fcntl(pair.fd[0], F_GETFL) & O_NONBLOCK, 0);
}

// The reactor's own switch to non-blocking mode goes through the program's ioctl.
TEST_F(IoctlFallbackTest, AsioReadsWorkOnDescriptorsThatRefuseFionbio) {
   FdPair pipe = FdPair::Pipe();
   Refuse();
   gFionbioCalls.store(0);
   boost::asio::io_context io;
   boost::asio::posix::stream_descriptor reader(io, pipe.Take(0));
   ASSERT_EQ(::write(pipe.fd[1], "x", 1), 1);
   char byte = 0;
   size_t got = 0;
   boost::system::error_code result;
   reader.async_read_some(boost::asio::buffer(&byte, 1), [&](const boost::system::error_code &error, size_t n) {
      result = error;
      got = n;
   });
   io.run();
   EXPECT_FALSE(result) << result.message();
   EXPECT_EQ(got, 1u);
   EXPECT_EQ(byte, 'x');
   EXPECT_GE(gFionbioCalls.load(), 1);
   EXPECT_NE(fcntl(reader.native_handle(), F_GETFL) & O_NONBLOCK, 0);
}

}  // namespace
}  // namespace Brask::System
