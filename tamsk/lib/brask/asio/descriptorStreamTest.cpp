#include "tamsk/lib/brask/asio/descriptorStream.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tamsk/lib/brask/asio/fdStreamAsio.h"
#include "tamsk/lib/brask/asio/streamTestSupport.h"
#include "tamsk/lib/brask/system/systemFactory.h"

namespace Brask::System {
namespace {

using Testing::FdPair;
using Testing::Outcome;
using Testing::OutcomeRecorder;
using Testing::StreamTestEnvironment;

bool IsOpenDescriptor(int fd) { return fcntl(fd, F_GETFD) != -1; }

class DescriptorStreamTest : public ::testing::Test {
protected:
   DescriptorStreamTest() : recorder(env) {}
   StreamTestEnvironment env;
   OutcomeRecorder recorder;
};

TEST_F(DescriptorStreamTest, FactoryMakesStreamsOnTheGivenQueues) {
   FdPair pipes[3] = {FdPair::Pipe(), FdPair::Pipe(), FdPair::Pipe()};
   Ref<DescriptorStream> made[3];
   GetSystemFactory()->CreateDescriptorStream(pipes[0].Take(0), &made[0]);
   GetSystemFactory()->CreateDescriptorStream(pipes[1].Take(0), env.Queue(), &made[1]);
   GetSystemFactory()->CreateDescriptorStream(pipes[2].Take(0), env.Queue(), env.OtherQueue(), &made[2]);
   WorkQueue *expected[3] = {env.Queue(), env.Queue(), env.OtherQueue()};
   for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(made[i]);
      EXPECT_EQ(dynamic_cast<GenericStream *>(made[i].GetPtr())->GetCompletionQueue(), expected[i]) << i;
      ASSERT_EQ(::write(pipes[i].fd[1], "data", 4), 4);
      char buf[8];
      EXPECT_EQ(made[i]->Read(buf, sizeof buf), 4);
   }
}

TEST_F(DescriptorStreamTest, ReleasedDescriptorStaysOpenAndTheStreamActsClosed) {
   FdPair pipe = FdPair::Pipe();
   int fd = pipe.Take(0);
   Ref<DescriptorStream> s(new DescriptorStreamAsio(fd));
   char buf[8];
   Outcome pending;
   s->AsyncRead(buf, sizeof buf, recorder.Read(pending));

   EXPECT_EQ(s->ReleaseDescriptor(), fd);
   ASSERT_TRUE(recorder.WaitDone(pending));
   EXPECT_EQ(recorder.Snapshot(pending).errorType, "Canceled");
   EXPECT_EQ(s->ReleaseDescriptor(), -1);
   EXPECT_NO_THROW(s->CancelPending());
   EXPECT_THROW(s->Read(buf, sizeof buf), TimeoutException);

   ASSERT_TRUE(env.WaitFor([&] { return s->GetRefCount() == 1; }));
   s.Reset();
   EXPECT_TRUE(IsOpenDescriptor(fd));
   ASSERT_EQ(::write(pipe.fd[1], "k", 1), 1);
   EXPECT_EQ(::read(fd, buf, 1), 1);
   ::close(fd);
}

TEST_F(DescriptorStreamTest, CancelPendingAbortsAReadAndTheStreamGoesOn) {
   FdPair pipe = FdPair::Pipe();
   Ref<DescriptorStream> s(new DescriptorStreamAsio(pipe.Take(0)));
   char buf[8];
   Outcome canceled;
   s->AsyncRead(buf, sizeof buf, recorder.Read(canceled));
   s->CancelPending();
   ASSERT_TRUE(recorder.WaitDone(canceled));
   EXPECT_EQ(recorder.Snapshot(canceled).error, "Operation was canceled");

   ASSERT_EQ(::write(pipe.fd[1], "go", 2), 2);
   EXPECT_EQ(s->Read(buf, sizeof buf), 2);
}

TEST_F(DescriptorStreamTest, ZeroLengthReadWaitsForDataWithoutTakingIt) {
   FdPair pipe = FdPair::Pipe();
   Ref<DescriptorStream> s(new DescriptorStreamAsio(pipe.Take(0)));
   char buf[8];
   Outcome ready;
   s->AsyncRead(buf, 0, recorder.Read(ready));
   ASSERT_EQ(::write(pipe.fd[1], "z", 1), 1);
   ASSERT_TRUE(recorder.WaitDone(ready));
   EXPECT_EQ(recorder.Snapshot(ready).error, "");
   EXPECT_EQ(s->Read(buf, sizeof buf), 1);
   EXPECT_EQ(buf[0], 'z');
}

TEST_F(DescriptorStreamTest, BindingInformation) {
   FdPair pipe = FdPair::Pipe();
   Ref<DescriptorStream> plain(new DescriptorStreamAsio(pipe.Take(0)));
   Ref<BindingInfo> local;
   Ref<BindingInfo> peer;
   EXPECT_THROW(plain->GetBindingInfo(typeid(AnonPipeBindingInfo), &local, &peer), NotSupportedException);

   int fd = pipe.Take(1);
   Ref<Stream> fdStream(new FdStreamAsio(fd));
   ASSERT_TRUE(fdStream->GetBindingInfo(typeid(AnonPipeBindingInfo), &local, &peer));
   EXPECT_EQ(local.GetPtr(), peer.GetPtr());
   EXPECT_EQ(local->ToString(), "<fd " + std::to_string(fd) + ">");
   EXPECT_EQ(dynamic_cast<AnonPipeBindingInfo *>(local.GetPtr())->GetDescriptor(), fd);
   EXPECT_FALSE(fdStream->GetBindingInfo(typeid(BindingInfo), &local, &peer));
   EXPECT_FALSE(local);
}

TEST_F(DescriptorStreamTest, DestroyingAStreamClosesItsDescriptor) {
   FdPair pipe = FdPair::Pipe();
   int fd = pipe.Take(0);
   Ref<Stream> s(new FdStreamAsio(fd));
   s.Reset();
   EXPECT_FALSE(IsOpenDescriptor(fd));
}

}  // namespace
}  // namespace Brask::System
