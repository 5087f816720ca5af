#pragma once

// For the HTTP client tests: the test thread enlisted in a real thread pool, a scripted TCP server on
// 127.0.0.1 that runs one script per accepted connection, and completions that can be waited on.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <deque>

#include "tamsk/lib/brask/asio/stream.h"
#include "tamsk/lib/brask/http/connectionSpec.h"
#include "tamsk/lib/brask/http/httpClientPool.h"
#include "tamsk/lib/brask/http/httpTestSupport.h"
#include "tamsk/lib/brask/ssl/sslTestSupport.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/brask/public/asioInt/threadPoolFair.h"

namespace Brask {
namespace Http {
namespace Testing {

// A real pool whose thread the test thread is, for as long as it lives.
class EnlistedPool {
public:
   EnlistedPool();
   ~EnlistedPool();
   System::ThreadPool *Get() { return _pool.GetPtr(); }

private:
   Ref<System::ThreadPoolFair> _pool;
};

// Waits (30 s at most) until pred holds, polling.
bool Eventually(const std::function<bool()> &pred);

// One connection's end at the server: plain blocking descriptor I/O.
class Peer {
public:
   explicit Peer(int fd) : _fd(fd) {}
   // Bytes up to and including the empty line of a head, plus a Content-Length body; empty at the end.
   std::string ReadRequest();
   void Send(const std::string &bytes);
   // Discards what arrives; true once the client closed, false after 30 s.
   bool WaitForClose();
   int Fd() const { return _fd; }

private:
   int _fd;
   std::string _pending;
};

class ScriptedServer {
public:
   using Script = std::function<void(Peer &)>;
   // Every accepted connection runs the script on its own thread and is closed when it returns.
   explicit ScriptedServer(Script script);
   ~ScriptedServer();
   int Port() const { return _port; }
   int Accepted() const { return _accepted.load(); }
   // Every request head a script read, in order.
   std::vector<std::string> Requests();
   void RecordRequest(const std::string &request);
   // Scripts that block call this to learn that the test is over.
   bool Stopping() const { return _stopping.load(); }

private:
   void AcceptLoop();

   Script _script;
   int _listenFd = -1;
   int _port = 0;
   std::atomic<int> _accepted{0};
   std::atomic<bool> _stopping{false};
   std::thread _acceptThread;
   std::mutex _mutex;
   std::vector<std::thread> _connections;
   std::vector<int> _fds;
   std::vector<std::string> _requests;
};

// Records completions of (stream, error) calls.
class Completions {
public:
   Functor<void, System::Stream *, Exception *> Callback();
   // Waits until n calls have arrived.
   bool WaitFor(int n, std::chrono::milliseconds limit = std::chrono::seconds(30));
   // Drops the streams held.
   void Clear();
   int Calls();
   Ref<System::Stream> Stream(int i);
   // "" for success.
   std::string Error(int i);
   std::string ErrorType(int i);

private:
   struct Call {
      Ref<System::Stream> stream;
      std::string error;
      std::string type;
   };
   std::mutex _mutex;
   std::condition_variable _changed;
   std::vector<Call> _calls;
};

// A stream whose completions are posted to the pool, as a socket's are: reads hand out one scripted
// piece each (the end once the script is empty), the first failWrites writes fail, and a zero-byte
// read stays outstanding until the stream is closed.
class PostingStream : public ScriptedStream {
public:
   explicit PostingStream(std::deque<std::string> reads = {}, int failWrites = 0)
       : ScriptedStream(std::move(reads)), _failWrites(failWrites) {}
   std::string ToString() const override { return "<posting stream>"; }
   void AsyncWrite(const char *buf, int32_t len, const System::WriteCompletion &done) override;
   void AsyncRead(char *buf, int32_t len, const System::ReadCompletion &done) override;
   void SetReadTimeout(int64_t timeoutUs, int32_t, const char *) override { readTimeout = timeoutUs; }
   void Close() override;
   bool Closed();
   std::atomic<int64_t> readTimeout{-3};

private:
   std::mutex _mutex;
   int _failWrites;
   bool _closed = false;
   System::ReadCompletion _idleRead;
};

// Connects by handing out the streams that make() returns.
class TestCustomSpec : public CustomConnectionSpec, public ConnectionSpecImpl {
public:
   explicit TestCustomSpec(std::function<Ref<System::Stream>()> make)
       : ConnectionSpecImpl(false), _make(std::move(make)) {}
   std::string GetHost() override { return "host-17.example"; }
   std::string GetHostHeader() override { return ""; }
   std::string GetName() override { return "host-17.example:1"; }
   Ref<System::ScheduledItem> Connect(const ConnectCompletion &done) override;
   std::atomic<int> connects{0};

private:
   std::function<Ref<System::Stream>()> _make;
};

// A tunnel through a proxy, as callers supply them.
class TestTunnelSpec : public TunneledConnectionSpec, public LayeredConnectionSpecImpl {
public:
   TestTunnelSpec(ConnectionSpec *lower, const std::string &target, const std::string &authorization)
       : LayeredConnectionSpecImpl(lower), _target(target), _authorization(authorization) {}
   std::string GetTunnelTarget() override { return _target; }
   std::string GetProxyAuthorization() override { return _authorization; }

private:
   std::string _target;
   std::string _authorization;
};

// A self-signed certificate for host-17.example and its key, in a directory removed at the end.
struct SelfSignedCertificate {
   SelfSignedCertificate();
   ~SelfSignedCertificate();
   std::string dir, certificate, key;
};

// openssl s_server on a free loopback port with the certificate, once it accepts connections;
// ended at destruction.
class OpensslServer {
public:
   OpensslServer(const SelfSignedCertificate &certificate, const std::vector<std::string> &extra = {});
   ~OpensslServer();
   int Port() const { return _port; }

private:
   int _port = 0;
   pid_t _pid = -1;
};

// Installs the clock for the object's life when asked to.
class OptionalClock {
public:
   OptionalClock(System::Clock &clock, bool install) : _installed(install) {
      if (install) {
         System::SetClockForTest(&clock);
      }
   }
   ~OptionalClock() {
      if (_installed) {
         System::SetClockForTest(nullptr);
      }
   }

private:
   bool _installed;
};

// The TLS client tests: an enlisted pool (on a simulated clock when asked), a self-signed server
// certificate with its SHA-256 thumbprint, a client context that trusts nothing, and a connection pool.
class TlsClientTest : public RavikTest::SSLTest {
protected:
   explicit TlsClientTest(bool simulatedClock = false) : _install(clock, simulatedClock) {}
   void SetUp() override;
   void TearDown() override { pool = nullptr; }
   // TLS over the lower spec, or over TCP to the port.
   Ref<ConnectionSpec> TlsSpec(int port, const std::string &peer, const std::string &print);
   Ref<ConnectionSpec> TlsSpec(ConnectionSpec *lower, const std::string &peer, const std::string &print);

   System::SimulatedClock clock;

private:
   OptionalClock _install;

protected:
   EnlistedPool threads;
   SelfSignedCertificate certificate;
   std::string thumbprint;
   Ref<Ssl::SSLContextImpl> context;
   Ref<Service::Config> config;
   Ref<HttpConnectionPoolImpl> pool;
};

// A loopback port that nothing listens on right now.
int UnusedLoopbackPort();

}  // namespace Testing
}  // namespace Http
}  // namespace Brask
