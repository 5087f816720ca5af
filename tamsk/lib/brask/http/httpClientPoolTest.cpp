// The client connection pool against a scripted server on 127.0.0.1, and the connector's TLS layer
// against the openssl command's server.

#include "tamsk/lib/brask/http/httpClientPool.h"

#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "tamsk/lib/brask/asio/localBindingInfoAsio.h"
#include "tamsk/lib/brask/asio/tcpBindingInfo.h"
#include "tamsk/lib/brask/http/httpClientTestSupport.h"
#include "tamsk/lib/brask/ssl/sslBindingInfo.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/ssl/sslTestSupport.h"
#include "tamsk/lib/brask/system/clock.h"

namespace Brask {
namespace Http {
namespace {

using Testing::Completions;
using Testing::Eventually;
using Testing::Peer;
using Testing::ScriptedServer;

// Holds the connection until the client closes it; counts the closes it saw.
struct HoldingScript {
   // Shared rather than a plain member because the callable from Get() takes its own reference and
   // so doesn't depend on this struct's lifetime. Atomic because the server runs the callable on a
   // separate thread per connection.
   std::shared_ptr<std::atomic<int>> closed = std::make_shared<std::atomic<int>>(0);
   ScriptedServer::Script Get() {
      auto counter = closed;
      return [counter](Peer &peer) {
         // A timeout in WaitForClose gives false and isn't counted. The server's destructor also
         // shuts its sockets down, which ends the wait the same way as a client's close, so the
         // count says something about the client while the server is still alive.
         if (peer.WaitForClose()) {
            ++*counter;
         }
      };
   }
};

// Fixture for the plain TCP and pipe tests. Members are destroyed in reverse order: the server
// first, joining its connection threads, and the thread pool last, after the config that the
// connection pools were given. Pools and streams local to a test are gone before any of them.
class HttpClientPoolTest : public ::testing::Test {
protected:
   // The root view belongs to the same config that MakePool hands to the pools, so a test can
   // change a setting through it before it makes its pool.
   void SetUp() override {
      Service::CreateScratchConfig(config);
      config->GetRootView(root);
   }
   // The tests that pass 0 for maxOpen hold two connections to one spec at once, so 0 stands for
   // no limit. A maxPooled of 0, in contrast, means that nothing is kept idle.
   Ref<HttpConnectionPoolImpl> MakePool(uint32_t maxPooled, uint32_t maxOpen) {
      return MakeRef<HttpConnectionPoolImpl>(maxPooled, 900000000, maxOpen, config.GetPtr());
   }
   // Each call makes a new spec object, and the pool tells specs apart even when host and port
   // agree. A test that wants a connection reused must therefore pass the same object again.
   Ref<ConnectionSpec> Spec(int port) {
      Ref<ConnectionSpec> spec;
      CreateTCPConnectionSpec("127.0.0.1", port, false, nullptr, spec);
      return spec;
   }
   // A pool that allows one connection per server, with that connection in use.
   struct Saturated {
      Ref<HttpConnectionPoolImpl> pool;
      Ref<ConnectionSpec> spec;
      Ref<System::Stream> first;
   };
   // The blocking GetConnection fills the only slot before this returns, so a later asynchronous
   // request for the same spec has to queue. It stays queued until the caller returns the
   // connection, or closes it and drops its references.
   Saturated Saturate() {
      Saturated s{MakePool(5, 1), Spec(server.Port()), nullptr};
      s.pool->GetConnection(s.spec.GetPtr(), s.first);
      return s;
   }

   // Declared first so that the thread pool runs, with the test's thread enlisted, before other
   // members are built.
   Testing::EnlistedPool threads;
   Ref<Service::Config> config;
   Ref<Service::Config::View> root;
   HoldingScript holding;
   // Must stay below the holding member, because its initializer calls Get() on it.
   ScriptedServer server{holding.Get()};
};

TEST_F(HttpClientPoolTest, MaxPooledZeroClosesEveryReturn) {
   Ref<HttpConnectionPoolImpl> pool = MakePool(0, 0);
   Ref<ConnectionSpec> spec = Spec(server.Port());
   Ref<System::Stream> stream;
   pool->GetConnection(spec.GetPtr(), stream);
   EXPECT_EQ(pool->GetOpenCount(spec.GetPtr()), 1);
   pool->ReturnConnection(stream.GetPtr());
   // The local reference goes too, so the test itself doesn't keep the connection alive while it
   // waits for the open count to fall.
   stream = nullptr;
   EXPECT_TRUE(Eventually([&] { return *holding.closed == 1; }));
   EXPECT_EQ(pool->GetIdleCount(), 0u);
   EXPECT_TRUE(Eventually([&] { return pool->GetOpenCount(spec.GetPtr()) == 0; }));
}

TEST_F(HttpClientPoolTest, ReturnedConnectionIsReusedUnlessAged) {
   // An age limit of 0 switches the check off, so the connection is reused. With 1 microsecond,
   // the idle connection is already too old when the second request looks for one.
   struct Case {
      int64_t maxAge;
      bool reused;
   } cases[] = {{0, true}, {1, false}};
   for (const Case &c : cases) {
      // Set before the pool is made, so the pool meets the value from its start whether it reads
      // it once or at each search.
      root->SetLong("brask/http/maxPooledConnectionAgeMicros", c.maxAge);
      // A server and counter per case make the accept and close counts start at 0 again.
      HoldingScript script;
      ScriptedServer local(script.Get());
      Ref<HttpConnectionPoolImpl> pool = MakePool(5, 0);
      Ref<ConnectionSpec> spec = Spec(local.Port());
      Ref<System::Stream> first, second;
      pool->GetConnection(spec.GetPtr(), first);
      pool->ReturnConnection(first.GetPtr());
      EXPECT_EQ(pool->GetIdleCount(), 1u);
      pool->GetConnection(spec.GetPtr(), second);
      EXPECT_EQ(second == first, c.reused) << c.maxAge;
      // Polled because the kernel finishes a TCP connect from the listen queue, so the client can
      // have its stream before the accept thread has counted it. Reuse leaves the count at 1, a
      // fresh connection makes it 2.
      EXPECT_TRUE(Eventually([&] { return local.Accepted() == (c.reused ? 1 : 2); }));
      EXPECT_EQ(pool->GetIdleCount(), 0u);
      if (!c.reused) {
         // The aged connection was closed by the search.
         EXPECT_TRUE(Eventually([&] { return *script.closed == 1; }));
      }
      second->Close();
   }
}

TEST_F(HttpClientPoolTest, StatisticsNameTheDefaultPoolApart) {
   HttpConnectionPool *defaultPool = GetDefaultHttpConnectionPool();
   EXPECT_EQ(GetDefaultHttpConnectionPool(), defaultPool);
   Ref<HttpConnectionPoolImpl> pool = MakePool(5, 0);
   for (HttpConnectionPool *p : {defaultPool, static_cast<HttpConnectionPool *>(pool.GetPtr())}) {
      // A new builder for each pool, so that the counters of one can't satisfy the check on the
      // other.
      PerfCounter::LwStatsBuilderImpl stats;
      p->CollectStats(stats);
      const std::string scope = p == defaultPool ? "/HttpClientConnectionPool/Default/"
                                                 : "/HttpClientConnectionPool/Other/";
      for (const char *name : {"Hits", "Misses", "CurrentSize"}) {
         // This looks for the name alone, since the values of the default pool depend on what else
         // has run in the process.
         EXPECT_EQ(stats.GetAccumulators().count(scope + name), 1u) << scope << name;
      }
   }
}

// The stream spends a moment idle in the pool before it is used. A read that the pool left on it
// must neither swallow the server's answer nor end the caller's own read early.
TEST_F(HttpClientPoolTest, ReadBehindTheIdleReadGetsTheServersAnswer) {
   ScriptedServer echo([](Peer &peer) {
      char c;
      // Reading byte by byte up to the newline gives one answer for "ping\n", however the five
      // bytes are split on the way.
      while (::read(peer.Fd(), &c, 1) == 1) {
         if (c == '\n') {
            peer.Send("pong");
         }
      }
   });
   Ref<HttpConnectionPoolImpl> pool = MakePool(5, 0);
   Ref<ConnectionSpec> spec = Spec(echo.Port());
   Ref<System::Stream> stream;
   pool->GetConnection(spec.GetPtr(), stream);
   pool->ReturnConnection(stream.GetPtr());
   pool->GetConnection(spec.GetPtr(), stream);
   char buffer[16] = {};
   std::mutex mutex;
   std::condition_variable changed;
   // -1 means still waiting, -2 an error, and other values are the byte count. An error thus ends
   // the wait below at once instead of running into the time limit.
   int32_t got = -1;
   System::Stream *reported = nullptr;
   // The read is issued before the request is written, so it is already pending when the answer
   // comes.
   stream->AsyncRead(buffer, sizeof buffer, [&](System::Stream *s, Exception *error, int32_t n) {
      std::lock_guard<std::mutex> lock(mutex);
      reported = s;
      got = error ? -2 : n;
      changed.notify_all();
   });
   stream->Write("ping\n", 5);
   std::unique_lock<std::mutex> lock(mutex);
   ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return got != -1; }));
   EXPECT_EQ(got, 4);
   EXPECT_EQ(std::string(buffer, 4), "pong");
   EXPECT_EQ(reported, stream.GetPtr());
   lock.unlock();
   stream->Close();
}

TEST_F(HttpClientPoolTest, MaxOpenOneQueuesTheSecondRequestUntilAReturnOrARelease) {
   auto [pool, spec, first] = Saturate();
   Completions queued;
   Ref<PendingRequestItem> item;
   pool->GetConnectionAsync(spec.GetPtr(), queued.Callback(), item);
   EXPECT_EQ(queued.Calls(), 0);
   pool->ReturnConnection(first.GetPtr());
   ASSERT_TRUE(queued.WaitFor(1));
   EXPECT_EQ(queued.Error(0), "");
   // The returned stream goes straight to the waiting request. It is the same object, and the idle
   // count stays 0.
   EXPECT_EQ(queued.Stream(0), first);
   EXPECT_EQ(pool->GetIdleCount(), 0u);
   EXPECT_FALSE(item->Cancel());  // already served

   // Released instead of returned: the next queued request gets a new connection.
   Completions third;
   pool->GetConnectionAsync(spec.GetPtr(), third.Callback(), item);
   EXPECT_EQ(third.Calls(), 0);
   // Two references to the stream remain after the close: this local one and the one recorded in
   // the queued completions. Both are dropped so that the connection can be released and its slot
   // given to the third request.
   first->Close();
   first = nullptr;
   queued.Clear();
   ASSERT_TRUE(third.WaitFor(1));
   EXPECT_EQ(third.Error(0), "");
   // One accept comes from Saturate and one from the third request, which shows that the closed
   // connection wasn't handed out again.
   EXPECT_TRUE(Eventually([&] { return server.Accepted() == 2; }));
   third.Stream(0)->Close();
}

// Both specs name the same address, yet the idle connection of one must not serve the other. The
// request for b opens a second connection while sa is idle, and the next request for a gets sa
// back.
TEST_F(HttpClientPoolTest, TwoSpecsForOneServerNeverShare) {
   Ref<HttpConnectionPoolImpl> pool = MakePool(5, 0);
   Ref<ConnectionSpec> a = Spec(server.Port());
   Ref<ConnectionSpec> b = Spec(server.Port());
   Ref<System::Stream> sa, sb, again;
   pool->GetConnection(a.GetPtr(), sa);
   pool->ReturnConnection(sa.GetPtr());
   pool->GetConnection(b.GetPtr(), sb);
   EXPECT_NE(sb, sa);
   pool->ReturnConnection(sb.GetPtr());
   pool->GetConnection(a.GetPtr(), again);
   EXPECT_EQ(again, sa);
   EXPECT_TRUE(Eventually([&] { return server.Accepted() == 2; }));
   again->Close();
   // Null selects no single spec, so the connection still idle under b is closed here as well.
   pool->CloseConnections(nullptr);
   EXPECT_EQ(pool->GetIdleCount(), 0u);
}

TEST_F(HttpClientPoolTest, IdleConnectionClosedByTheServerLeavesThePool) {
   Service::LogCapture capture;
   std::atomic<int> hangUps{0};
   // The script returns after one byte, and the server closes the descriptor when a script
   // returns. That return is the hang-up the pool has to notice.
   ScriptedServer closing([&](Peer &peer) {
      char c;
      if (::read(peer.Fd(), &c, 1) == 1) {
         ++hangUps;
      }
   });
   Ref<HttpConnectionPoolImpl> pool = MakePool(5, 0);
   Ref<ConnectionSpec> spec = Spec(closing.Port());
   Ref<System::Stream> stream;
   pool->GetConnection(spec.GetPtr(), stream);
   // The byte goes out before the connection is returned, so the hang-up may arrive on either side
   // of the return. The idle count has to end at 0 in both cases.
   stream->Write("x", 1);
   pool->ReturnConnection(stream.GetPtr());
   stream = nullptr;
   ASSERT_TRUE(Eventually([&] { return pool->GetIdleCount() == 0; }));
   // The connection's text is taken after the close, which it shows.
   const std::string prefix = "[RemoveConnection] Connection removed; cnx: <io_obj ";
   const std::string suffix = " FD Closed>; pooled: 0";
   EXPECT_TRUE(Eventually([&] {
      for (const auto &record : capture.Records()) {
         // The middle of the message differs from run to run, so its two ends are compared. rfind
         // with position 0 is a starts-with test, and the size check keeps the subtraction for the
         // ends-with test from wrapping below zero.
         if (record.level == Service::kLogVerbose && record.text.rfind(prefix, 0) == 0 &&
             record.text.size() > suffix.size() &&
             record.text.compare(record.text.size() - suffix.size(), suffix.size(), suffix) == 0) {
            return true;
         }
      }
      return false;
   }));
   EXPECT_TRUE(Eventually([&] { return pool->GetOpenCount(spec.GetPtr()) == 0; }));
   EXPECT_EQ(hangUps, 1);
}

TEST_F(HttpClientPoolTest, TrimmingClosesTheNewestIdleConnections) {
   Ref<HttpConnectionPoolImpl> pool = MakePool(1, 0);
   Ref<ConnectionSpec> spec = Spec(server.Port());
   Ref<System::Stream> older, newer, again;
   pool->GetConnection(spec.GetPtr(), older);
   pool->GetConnection(spec.GetPtr(), newer);
   // The order of return is the reverse of the order of creation. The second return exceeds the
   // limit of 1, and the survivor must be the connection created first, although it came back
   // last.
   pool->ReturnConnection(newer.GetPtr());
   pool->ReturnConnection(older.GetPtr());
   EXPECT_EQ(pool->GetIdleCount(), 1u);
   pool->GetConnection(spec.GetPtr(), again);
   EXPECT_EQ(again, older);
   // One close is expected, that of the newer connection, because the older one is still open in
   // the test's hands.
   EXPECT_TRUE(Eventually([&] { return *holding.closed == 1; }));
   again->Close();
}

TEST_F(HttpClientPoolTest, CancelWithdrawsAQueuedRequestOnce) {
   auto [pool, spec, first] = Saturate();
   Completions canceled, withError;
   Ref<PendingRequestItem> a, b;
   pool->GetConnectionAsync(spec.GetPtr(), canceled.Callback(), a);
   pool->GetConnectionAsync(spec.GetPtr(), withError.Callback(), b);
   // The first cancel takes the request out of the queue. The second finds nothing to withdraw and
   // reports false, and the completion must not run again.
   EXPECT_TRUE(a->Cancel());
   EXPECT_FALSE(a->Cancel());
   TimeoutException timeout("Operation timed out");
   // Here the completion receives the caller's exception in place of the standard one, which the
   // recorded type "Timeout" proves.
   EXPECT_TRUE(b->CancelWithError(&timeout));
   ASSERT_TRUE(canceled.WaitFor(1));
   ASSERT_TRUE(withError.WaitFor(1));
   EXPECT_EQ(canceled.Error(0), "Operation was canceled");
   EXPECT_EQ(canceled.ErrorType(0), "Canceled");
   EXPECT_EQ(withError.ErrorType(0), "Timeout");
   first->Close();
   first = nullptr;
   // With both requests withdrawn nobody is waiting for the freed slot, so the count drops to 0
   // instead of a new connection being opened.
   EXPECT_TRUE(Eventually([&] { return pool->GetOpenCount(spec.GetPtr()) == 0; }));
   EXPECT_EQ(canceled.Calls(), 1);
}

TEST_F(HttpClientPoolTest, DestroyingThePoolCancelsQueuedRequests) {
   auto [pool, spec, first] = Saturate();
   Completions queued;
   Ref<PendingRequestItem> item;
   pool->GetConnectionAsync(spec.GetPtr(), queued.Callback(), item);
   // Gives up the test's reference to the pool while a request is queued. The request must
   // complete rather than vanish, and its item must still answer a cancel afterwards.
   pool = nullptr;
   ASSERT_TRUE(queued.WaitFor(1));
   EXPECT_EQ(queued.Error(0), "Operation was canceled");
   EXPECT_FALSE(item->Cancel());
   // The connection in use goes on as a plain stream.
   first->Write("x", 1);
   first->Close();
}

// With one slot, the second request can't start until the first has failed. Its own error
// therefore shows that a failed connect gives the slot back.
TEST_F(HttpClientPoolTest, FailedConnectReachesTheCompletionAndFreesTheSlot) {
   Ref<HttpConnectionPoolImpl> pool = MakePool(5, 1);
   Ref<ConnectionSpec> spec = Spec(Testing::UnusedLoopbackPort());
   Completions first, second;
   Ref<PendingRequestItem> a, b;
   pool->GetConnectionAsync(spec.GetPtr(), first.Callback(), a);
   pool->GetConnectionAsync(spec.GetPtr(), second.Callback(), b);
   ASSERT_TRUE(first.WaitFor(1));
   ASSERT_TRUE(second.WaitFor(1));
   EXPECT_NE(first.Error(0), "");
   EXPECT_NE(second.Error(0), "");
   Ref<System::Stream> stream;
   // The blocking form reports the same failure by throwing, having no completion to pass it to.
   EXPECT_THROW(pool->GetConnection(spec.GetPtr(), stream), Exception);
   EXPECT_TRUE(Eventually([&] { return pool->GetOpenCount(spec.GetPtr()) == 0; }));
}

TEST_F(HttpClientPoolTest, BindingInformationOfTheLastConnection) {
   Ref<HttpConnectionPoolImpl> pool = MakePool(5, 0);
   Ref<ConnectionSpec> spec = Spec(server.Port());
   Ref<System::BindingInfo> local, peer;
   // Nothing has been connected for this spec yet, so the call must leave the reference empty and
   // not fail.
   pool->GetBindingInfo(spec.GetPtr(), typeid(System::TCPBindingInfo), local, peer);
   EXPECT_FALSE(local);
   Ref<System::Stream> stream;
   pool->GetConnection(spec.GetPtr(), stream);
   pool->GetBindingInfo(spec.GetPtr(), typeid(System::TCPBindingInfo), local, peer);
   ASSERT_TRUE(peer);
   EXPECT_EQ(dynamic_cast<System::TCPBindingInfo *>(peer.GetPtr())->GetPort(), server.Port());
   // A plain TCP connection has no SSL information. The peer reference still holds the TCP
   // information from the call before, so this also checks that the output is cleared.
   pool->GetBindingInfo(spec.GetPtr(), typeid(System::SSLBindingInfo), local, peer);
   EXPECT_FALSE(peer);
   stream->Close();
}

TEST_F(HttpClientPoolTest, PipeSpecConnectsToTheSocketPath) {
   // The process id keeps parallel runs apart. A socket file left behind by an earlier process
   // with this id would make bind fail, so it is removed first.
   const std::string path = "/tmp/http-client-" + std::to_string(::getpid()) + ".sock";
   ::unlink(path.c_str());
   int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
   sockaddr_un address{};
   address.sun_family = AF_UNIX;
   // snprintf cuts the path to the fixed size of sun_path and still ends it with a zero byte.
   std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
   ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
   ASSERT_EQ(::listen(listener, 4), 0);
   // Serves a single connection and holds it until the client closes. The stream must be closed
   // before the join below, or the join would sit out the whole wait.
   std::thread acceptor([listener] {
      int fd = ::accept(listener, nullptr, nullptr);
      if (fd >= 0) {
         Peer(fd).WaitForClose();
         ::close(fd);
      }
   });
   Ref<HttpConnectionPoolImpl> pool = MakePool(5, 0);
   Ref<ConnectionSpec> spec;
   CreateNamedPipeConnectionSpec(path, false, spec);
   Ref<System::Stream> stream;
   pool->GetConnection(spec.GetPtr(), stream);
   Ref<System::BindingInfo> local, peer;
   pool->GetBindingInfo(spec.GetPtr(), typeid(System::NamedPipeBindingInfo), local, peer);
   EXPECT_TRUE(peer || local);
   stream->Close();
   acceptor.join();
   ::close(listener);
   ::unlink(path.c_str());
}

// Six threads make 30 requests each, 180 in all, over two specs with two open connections allowed
// per spec, so many of them queue. Returns, closes and cancels then race with one another.
TEST_F(HttpClientPoolTest, ManyThreadsGetReturnAndCancelAtOnce) {
   Ref<HttpConnectionPoolImpl> pool = MakePool(3, 2);
   Ref<ConnectionSpec> specs[2] = {Spec(server.Port()), Spec(server.Port())};
   std::atomic<int> outstanding{0};
   std::vector<std::thread> workers;
   for (int t = 0; t < 6; ++t) {
      workers.emplace_back([&, t] {
         threads.Get()->EnlistThread();
         // Seeding with the thread's index repeats each thread's choices from run to run, even
         // though the interleaving differs.
         std::mt19937 random(t);
         for (int i = 0; i < 30; ++i) {
            ConnectionSpec *spec = specs[random() % 2].GetPtr();
            Ref<PendingRequestItem> item;
            // Counted before the request is made, because its completion may already run on
            // another thread before GetConnectionAsync returns.
            ++outstanding;
            // The completion returns its stream through this reference, which keeps the pool alive
            // for as long as the callable exists.
            Ref<HttpConnectionPoolImpl> owner = pool;
            pool->GetConnectionAsync(
               spec,
               [&outstanding, owner, i](System::Stream *stream, Exception *error) {
                  if (error == nullptr) {
                     // Ten of a thread's 30 requests close their stream and the others give it
                     // back, so slots are freed in both ways.
                     if (i % 3 == 0) {
                        stream->Close();
                     } else {
                        owner->ReturnConnection(stream);
                     }
                  }
                  --outstanding;
               },
               item);
            // The cancel may come before, during or after the completion. Its result is ignored,
            // since the completion has to run either way.
            if (random() % 4 == 0) {
               item->Cancel();
            }
         }
         threads.Get()->DelistThread();
      });
   }
   for (std::thread &w : workers) {
      w.join();
   }
   // A request whose completion never ran would hold this above 0. The wait is also needed because
   // the completions refer to the local counter.
   ASSERT_TRUE(Eventually([&] { return outstanding == 0; }));
   // Returned connections may still be idle in the pool, so they are closed before the open counts
   // are expected to reach 0.
   pool->CloseConnections(nullptr);
   for (auto &spec : specs) {
      EXPECT_TRUE(Eventually([&] { return pool->GetOpenCount(spec.GetPtr()) == 0; }));
   }
}

// ---- TLS over TCP ----

class TlsConnectTest : public Testing::TlsClientTest {
protected:
   TlsConnectTest() : TlsClientTest(true) {}
};

// The good spec gives no peer name and the fingerprint of the server's own certificate, so the
// fingerprint alone has to carry the decision.
TEST_F(TlsConnectTest, ThumbprintDecidesAgainstTheOpensslServer) {
   Testing::OpensslServer server(certificate);
   const int port = server.Port();
   Ref<ConnectionSpec> good = TlsSpec(port, "", thumbprint);
   Ref<System::Stream> stream;
   pool->GetConnection(good.GetPtr(), stream);
   Ref<System::BindingInfo> local, peer;
   pool->GetBindingInfo(good.GetPtr(), typeid(System::SSLBindingInfo), local, peer);
   EXPECT_TRUE(peer);
   stream->Close();

   // A well-formed fingerprint, but of a different certificate, together with a name the server's
   // certificate doesn't carry. The handshake must fail and also give up its open slot.
   Ref<ConnectionSpec> wrong = TlsSpec(port, "other.example", RavikTest::OpensslFingerprint(certs_->caPem, "sha256"));
   EXPECT_THROW(pool->GetConnection(wrong.GetPtr(), stream), Exception);
   EXPECT_TRUE(Eventually([&] { return pool->GetOpenCount(wrong.GetPtr()) == 0; }));
}

TEST_F(TlsConnectTest, SilentServerFailsAtTheTimeOut) {
   ScriptedServer silent([](Peer &peer) { peer.WaitForClose(); });
   Ref<ConnectionSpec> spec = TlsSpec(silent.Port(), "host-17.example", thumbprint);
   Completions done;
   Ref<PendingRequestItem> item;
   pool->GetConnectionAsync(spec.GetPtr(), done.Callback(), item);
   // Waiting for the accept first means that the simulated time passes in the TLS handshake and
   // not in the TCP connect.
   ASSERT_TRUE(Eventually([&] { return silent.Accepted() == 1; }));
   // The clock moves a second at a time once the pool is idle, and stops at the latest time the
   // failure may take.
   int64_t advanced = 0;
   // At most 306 steps of one second. The completion is checked before each step, so the clock
   // stops moving once the failure is in; a failure caused by the last step is caught by the wait
   // after the loop.
   while (advanced < 306 * 1000000LL) {
      // Lets the work due at the current time finish before the clock moves on, so that no step
      // overtakes a timer's handler. If that never happens, the message names the threads still
      // busy.
      ASSERT_TRUE(clock.WaitIdle()) << Brask::System::SimulatedClock::LastBusyThreads();
      if (done.Calls() != 0) {
         break;
      }
      clock.Advance(1000000);
      advanced += 1000000;
   }
   ASSERT_TRUE(done.WaitFor(1));
   EXPECT_EQ(done.Calls(), 1);
   EXPECT_NE(done.Error(0), "");
   EXPECT_TRUE(Eventually([&] { return pool->GetOpenCount(spec.GetPtr()) == 0; }));
}

TEST_F(TlsConnectTest, CancelDuringTheHandshakeClosesTheSocketOnce) {
   std::atomic<int> closes{0};
   ScriptedServer silent([&](Peer &peer) {
      if (peer.WaitForClose()) {
         ++closes;
      }
   });
   Ref<ConnectionSpec> spec = TlsSpec(silent.Port(), "host-17.example", thumbprint);
   Completions done;
   Ref<PendingRequestItem> item;
   pool->GetConnectionAsync(spec.GetPtr(), done.Callback(), item);
   // The server has the connection but never answers, so the cancel lands while the client waits
   // in the handshake.
   ASSERT_TRUE(Eventually([&] { return silent.Accepted() == 1; }));
   item->Cancel();
   ASSERT_TRUE(done.WaitFor(1));
   EXPECT_NE(done.Error(0), "");
   // The script counts once per accepted connection, so 1 also shows that the cancel didn't lead
   // to a second connect.
   EXPECT_TRUE(Eventually([&] { return closes == 1; }));
   EXPECT_EQ(done.Calls(), 1);
}

TEST_F(TlsConnectTest, CancelDuringTcpConnectCompletesOnce) {
   HoldingScript holding;
   ScriptedServer server(holding.Get());
   Ref<ConnectionSpec> tcp;
   CreateTCPConnectionSpec("127.0.0.1", server.Port(), false, nullptr, tcp);
   Completions done;
   Ref<System::ScheduledItem> handle;
   // Calls the connector directly, past the pool's queue, and cancels without waiting for the
   // accept. Either side may win the race.
   pool->StartConnect(tcp.GetPtr(), done.Callback(), handle);
   const bool canceled = handle->Cancel();
   ASSERT_TRUE(done.WaitFor(1));
   // Both outcomes are valid as long as they agree: a cancel that reports true must bring an
   // error, and one that reports false must bring a stream without error.
   EXPECT_EQ(done.Error(0).empty(), !canceled);
   EXPECT_FALSE(handle->Cancel());
   if (done.Stream(0) && !canceled) {
      done.Stream(0)->Close();
   }
   EXPECT_EQ(done.Calls(), 1);
}

}  // namespace
}  // namespace Http
}  // namespace Brask
