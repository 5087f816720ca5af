#include "tamsk/lib/brask/asio/localAddressResolver.h"

#include <cerrno>
#include <string>
#include <thread>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "tamsk/lib/brask/asio/localSocketObjectAsio.h"
#include "tamsk/lib/brask/asio/streamTestSupport.h"

namespace Brask::System {
namespace {

int ErrorOf(const std::function<void()> &f) {
   try {
      f();
   } catch (const boost::system::system_error &e) {
      return e.code().value();
   }
   return 0;
}

std::string PeerPath(StreamSocketObject *socket) {
   const std::type_info *type = nullptr;
   Ref<BindingInfo> local;
   Ref<BindingInfo> peer;
   socket->GetBindingInfo(&type, &local, &peer);
   return dynamic_cast<NamedPipeBindingInfo &>(*peer).GetPath();
}

class LocalAddressResolverTest : public ::testing::Test {
protected:
   Testing::StreamTestEnvironment env;
};

TEST_F(LocalAddressResolverTest, OneObjectPerResolution) {
   Ref<LocalAddressResolver> resolver(new LocalAddressResolver("/tmp/one.sock", false));
   Ref<StreamSocketObject> socket;
   ASSERT_TRUE(resolver->GetNextSocket(nullptr, socket));  // no resolution needed
   EXPECT_FALSE(socket->IsOpen());
   EXPECT_EQ(PeerPath(socket.GetPtr()), "/tmp/one.sock");
   Ref<StreamSocketObject> second;
   EXPECT_FALSE(resolver->GetNextSocket(nullptr, second));
   EXPECT_FALSE(second);

   resolver->Resolve();
   Ref<SocketAcceptorObject> acceptor;
   SocketFactory factory;
   int priority = 0;
   ASSERT_TRUE(resolver->GetNextAcceptor(acceptor, factory, priority));
   EXPECT_EQ(priority, 1);
   Ref<BindingInfo> binding;
   acceptor->GetBindingInfo(&binding);
   EXPECT_EQ(binding->ToString(), "<UNIX '/tmp/one.sock'>");
   EXPECT_FALSE(resolver->GetNextSocket(nullptr, second));  // shared with the acceptor

   Ref<StreamSocketObject> a;
   Ref<StreamSocketObject> b;
   factory(a);
   factory(b);
   ASSERT_TRUE(a && b);
   EXPECT_NE(a.GetPtr(), b.GetPtr());
   EXPECT_FALSE(a->IsOpen());
   EXPECT_NE(dynamic_cast<LocalSocketObjectAsio *>(a.GetPtr()), nullptr);
}

TEST_F(LocalAddressResolverTest, PathLimitFailsOnlyWhenObjectsAreMade) {
   const std::string longest(107, 'p');
   Ref<LocalAddressResolver> ok(new LocalAddressResolver(longest, false));
   Ref<StreamSocketObject> socket;
   ASSERT_TRUE(ok->GetNextSocket(nullptr, socket));
   EXPECT_EQ(PeerPath(socket.GetPtr()), longest);

   Ref<LocalAddressResolver> tooLong(new LocalAddressResolver(longest + "p", false));
   tooLong->Resolve();
   Ref<SocketAcceptorObject> acceptor;
   SocketFactory factory;
   int priority = 0;
   EXPECT_EQ(ErrorOf([&] { tooLong->GetNextSocket(nullptr, socket); }), ENAMETOOLONG);
   EXPECT_EQ(ErrorOf([&] { tooLong->GetNextAcceptor(acceptor, factory, priority); }), ENAMETOOLONG);
   EXPECT_FALSE(acceptor);
   EXPECT_FALSE(factory);

   // Nothing was taken, so an empty path (the default endpoint) is still one more object away.
   Ref<LocalAddressResolver> empty(new LocalAddressResolver("", false));
   EXPECT_TRUE(empty->GetNextSocket(nullptr, socket));
}

TEST_F(LocalAddressResolverTest, AsyncResolveCompletesLaterAndMakesTheEndpointAvailable) {
   Ref<LocalAddressResolver> resolver(new LocalAddressResolver(std::string(120, 'x'), false));
   resolver->Resolve();
   std::mutex mutex;
   int calls = 0;
   boost::system::error_code result(1, boost::system::system_category());
   std::thread::id caller = std::this_thread::get_id();
   std::thread::id ranOn = caller;
   resolver->AsyncResolve([&](const boost::system::error_code &error) {
      {
         std::lock_guard<std::mutex> lock(mutex);
         ++calls;
         result = error;
         ranOn = std::this_thread::get_id();
      }
      // Not under our mutex: the waiting predicate takes it under the environment's.
      env.Notify();
   });
   resolver->Cancel();  // does not stop the success
   resolver = nullptr;  // the posted work keeps it alive
   ASSERT_TRUE(env.WaitFor([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return calls == 1;
   }));
   EXPECT_FALSE(result);
   EXPECT_NE(ranOn, caller);
}

TEST_F(LocalAddressResolverTest, TextNamesThePath) {
   Ref<LocalAddressResolver> resolver(new LocalAddressResolver("/run/a.sock", false));
   const std::string text = resolver->ToString();
   EXPECT_EQ(text.rfind("<resolver p:0x", 0), 0u) << text;
   EXPECT_EQ(text.substr(text.size() - 16), ", '/run/a.sock'>");
}

TEST(LocalAddressResolverThreadTest, OutsideEveryPoolIsTheWrongThread) {
   EXPECT_THROW(Ref<LocalAddressResolver>(new LocalAddressResolver("/tmp/x", false)), WrongThreadException);
}

}  // namespace
}  // namespace Brask::System
