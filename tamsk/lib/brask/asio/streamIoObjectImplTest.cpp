/*
 * Checks how FdIoObject reads, writes, closes and describes itself on real pipes and a socket
 * pair, with DescriptorStreamObjectAsio as a counterpart in two tests and CompletionWaiter tested
 * alone. The test body issues the calls while the environment's I/O threads run the asynchronous
 * completions. A Result links the two: the handler from Record fills it under its mutex and
 * notifies, and Wait re-checks done under the same mutex. Take removes a descriptor from its
 * FdPair before an object gets it, so the pair does not close it too.
 */
#include "tamsk/lib/brask/asio/streamIoObjectImpl.h"

#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include "tamsk/lib/brask/asio/descriptorStream.h"
#include "tamsk/lib/brask/asio/fdStreamAsio.h"
#include "tamsk/lib/brask/asio/streamTestSupport.h"
#include "tamsk/lib/brask/main/formatter.h"

namespace Brask::System {
namespace {

using Testing::FdPair;
using Testing::LogCapture;
using Testing::StreamTestEnvironment;

class StreamIoObjectTest : public ::testing::Test {
protected:
   Ref<FdIoObject> Make(int fd) {
      Ref<FdIoObject> io(new FdIoObject(env.GetIoService()));
      io->Assign(fd);
      return io;
   }

   // An asynchronous read whose completion is recorded under a mutex.
   struct Result {
      std::mutex mutex;
      bool done = false;
      int calls = 0;
      boost::system::error_code error;
      size_t count = 0;
      // Starts true, so EXPECT_FALSE passes only if the handler ran and found the lock free.
      bool lockedInside = true;
   };
   // The handler keeps r by reference and io as a plain pointer, so both must outlive it: a test
   // has to wait for the completion before it returns.
   IoCompletion Record(Result &r, StreamIoObject *io) {
      return [this, &r, io](const boost::system::error_code &error, size_t count) {
         {
            std::lock_guard<std::mutex> lock(r.mutex);
            r.done = true;
            ++r.calls;
            r.error = error;
            r.count = count;
            r.lockedInside = io->IsLockedByCurrentThread();
         }
         env.Notify();
      };
   }
   bool Wait(Result &r) {
      return env.WaitFor([&] {
         std::lock_guard<std::mutex> lock(r.mutex);
         return r.done;
      });
   }

   StreamTestEnvironment env;
};

TEST_F(StreamIoObjectTest, WriteOfMoreThanOneStepReturnsOnlyWhenEverythingIsWritten) {
   FdPair pair = FdPair::SocketPair();
   Ref<FdIoObject> writer = Make(pair.Take(0));
   std::string data(300000, '\0');
   for (size_t i = 0; i < data.size(); ++i) {
      // The period of 26 does not divide a block size such as 65536 (remainder 16), so losing the
      // first 65536 bytes would put 'q' where 'a' belongs.
      data[i] = static_cast<char>('a' + i % 26);
   }
   std::string received;
   // Has to drain the socket while Write runs: with no reader, a full socket buffer could hold
   // Write back forever.
   std::thread reader([&] {
      char buf[70000];
      while (received.size() < data.size()) {
         ssize_t n = ::read(pair.fd[1], buf, sizeof buf);
         if (n <= 0) {
            break;
         }
         received.append(buf, static_cast<size_t>(n));
      }
   });
   writer->Write(boost::asio::buffer(data));
   // received has no lock of its own; it may be compared only after the join.
   reader.join();
   EXPECT_EQ(received, data);
}

TEST_F(StreamIoObjectTest, ReadReturnsWhatIsThereAndThrowsAtEndOfFileAndWhenClosed) {
   FdPair pipe = FdPair::Pipe();
   Ref<FdIoObject> io = Make(pipe.Take(0));
   ASSERT_EQ(::write(pipe.fd[1], "abc", 3), 3);
   char buf[100000];
   EXPECT_EQ(io->Read(boost::asio::buffer(buf)), 3);
   // The pipe is now empty and its write end still open, so a read for data would block; a
   // zero-length buffer returns 0 instead.
   EXPECT_EQ(io->Read(boost::asio::buffer(buf, 0)), 0);

   ::close(pipe.Take(1));
   try {
      // End of file arrives as an exception, which keeps it distinct from the 0 returned for an
      // empty buffer.
      io->Read(boost::asio::buffer(buf));
      FAIL() << "no end of file";
   } catch (const boost::system::system_error &e) {
      EXPECT_EQ(e.code(), boost::asio::error::eof);
   }

   io->Close();
   try {
      io->Read(boost::asio::buffer(buf));
      FAIL() << "read on a closed object";
   } catch (const boost::system::system_error &e) {
      EXPECT_EQ(e.code().value(), EBADF);
   }
}

TEST_F(StreamIoObjectTest, CloseAbortsAPendingReadOnceAndASecondCloseIsSilent) {
   LogCapture capture;
   FdPair pipe = FdPair::Pipe();
   Ref<FdIoObject> io = Make(pipe.Take(0));
   Result r;
   char buf[16];
   // Nothing is ever written to this pipe, so only Close can end the read.
   io->AsyncRead(boost::asio::buffer(buf), Record(r, io.GetPtr()));
   io->Close();
   ASSERT_TRUE(Wait(r));
   EXPECT_EQ(r.error.value(), ECANCELED);
   EXPECT_EQ(r.count, 0u);
   EXPECT_FALSE(r.lockedInside);
   EXPECT_FALSE(io->IsOpen());
   EXPECT_EQ(io->GetNativeHandle(), -1);
   io->Close();
   for (const auto &record : capture.Records()) {
      EXPECT_EQ(record.text.find("Error while closing"), std::string::npos) << record.text;
   }
   EXPECT_EQ(r.calls, 1);
}

// The completion runs without the lock, so it may start the next read on the same object.
TEST_F(StreamIoObjectTest, ACompletionMayStartTheNextReadOnTheSameObject) {
   FdPair pipe = FdPair::Pipe();
   Ref<FdIoObject> io = Make(pipe.Take(0));
   Result second;
   char buf[4];
   IoCompletion startSecond = [&](const boost::system::error_code &, size_t) {
      io->AsyncRead(boost::asio::buffer(buf + 1, 1), Record(second, io.GetPtr()));
      ASSERT_EQ(::write(pipe.fd[1], "b", 1), 1);
   };
   io->AsyncRead(boost::asio::buffer(buf, 1), startSecond);
   // "a" fills buf[0] and ends the first read; its handler then starts a read into buf[1] and
   // writes "b", so the two bytes spell "ab".
   ASSERT_EQ(::write(pipe.fd[1], "a", 1), 1);
   ASSERT_TRUE(Wait(second));
   EXPECT_FALSE(second.error);
   EXPECT_EQ(std::string(buf, 2), "ab");
}

TEST_F(StreamIoObjectTest, TextShowsAddressDescriptorAndBindings) {
   FdPair pipe = FdPair::Pipe();
   int fd = pipe.Take(0);
   Ref<FdIoObject> io = Make(fd);
   // A base's address can differ from that of the whole object, so the expected text is built from
   // the StreamIoObject pointer.
   std::string address =
      FormatToString("%1", FormatArg(static_cast<const void *>(static_cast<StreamIoObject *>(io.GetPtr()))));
   std::string fdText = "<fd " + std::to_string(fd) + ">";
   EXPECT_EQ(io->ToString(),
             "<io_obj p:0x" + address + ", h:" + std::to_string(fd) + ", " + fdText + ", " + fdText + ">");

   // Objects without binding information print empty ends rather than failing.
   FdPair other = FdPair::Pipe();
   Ref<DescriptorStreamObjectAsio> plain(new DescriptorStreamObjectAsio(env.GetIoService(), other.Take(0)));
   plain->Close();
   std::string text = plain->ToString();
   EXPECT_TRUE(text.ends_with(", h:-1,  FD Closed>")) << text;
}

TEST_F(StreamIoObjectTest, BindingInfoOfAnotherTypeLeavesTheOutputsAlone) {
   FdPair pipe = FdPair::Pipe();
   Ref<FdIoObject> io = Make(pipe.Take(0));
   // The number 99 is only a marker: if the refused request replaced local, the text below would
   // change.
   Ref<BindingInfo> local(new FdBindingInfoAsio(99));
   Ref<BindingInfo> peer;
   EXPECT_FALSE(io->GetBindingInfo(typeid(BindingInfo), &local, &peer));
   EXPECT_EQ(local->ToString(), "<fd 99>");
   EXPECT_FALSE(peer);
   EXPECT_TRUE(io->GetBindingInfo(typeid(AnonPipeBindingInfo), &local, &peer));
   EXPECT_EQ(local.GetPtr(), peer.GetPtr());

   FdPair other = FdPair::Pipe();
   Ref<DescriptorStreamObjectAsio> plain(new DescriptorStreamObjectAsio(env.GetIoService(), other.Take(0)));
   EXPECT_THROW(plain->GetBindingInfo(typeid(AnonPipeBindingInfo), &local, &peer), NotSupportedException);
   EXPECT_THROW(io->AsyncWaitReadable([](const boost::system::error_code &) {}), NotSupportedException);
}

TEST(CompletionWaiterTest, CompletedBeforeTheWaitReturnsAtOnceAndRethrowsWithItsType) {
   Ref<CompletionWaiter> ok(new CompletionWaiter);
   // Completing first means the result must be remembered, or the Wait below would never return.
   ok->Complete(nullptr);
   EXPECT_NO_THROW(ok->Wait());

   Ref<CompletionWaiter> failed(new CompletionWaiter);
   // The exception is a temporary that dies once Complete has returned, so the waiter must throw a
   // copy of its own, and one sliced to Exception would not match CanceledException.
   std::thread completer([&] { failed->Complete(&static_cast<const Exception &>(CanceledException())); });
   EXPECT_THROW(failed->Wait(), CanceledException);
   completer.join();
}

}  // namespace
}  // namespace Brask::System
