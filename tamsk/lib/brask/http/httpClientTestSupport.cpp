/*
 * Provides the tools the HTTP client tests run on: a loopback server that plays a script on each
 * accepted connection, a recorder for asynchronous results, a stream that posts its completions to
 * the thread pool, and an openssl process for TLS. The server starts one thread per connection and
 * shares its descriptors, threads and recorded requests under a mutex; its destructor wakes and
 * joins them. Results arrive on other threads, so tests wait through Eventually or
 * Completions::WaitFor before they look. The TLS fixture joins the certificate's fingerprint, an
 * SSL context and a connection pool.
 */
#include "tamsk/lib/brask/http/httpClientTestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "tamsk/lib/brask/asio/streamTestSupport.h"
#include "tamsk/lib/brask/crypto/cryptoTestSupport.h"
#include "tamsk/lib/brask/http/httpClientPool.h"

// POSIX leaves this declaration to the program. The openssl child gets it as its environment.
extern char **environ;
#include "tamsk/lib/brask/system/posix/threadPosix.h"

namespace Brask {
namespace Http {
namespace Testing {

// Enlists the constructing thread, so the object must be destroyed on that same thread, where the
// destructor delists it.
EnlistedPool::EnlistedPool() {
   _pool = MakeRef<System::ThreadPoolFair>(System::ThreadPoolFairSettings{}, MakeRef<System::ThreadControlPosix>());
   _pool->Init();
   _pool->EnlistThread();
}

EnlistedPool::~EnlistedPool() {
   _pool->DelistThread();
   _pool->Shutdown();
   // Shutdown alone doesn't prove that the threads have ended. A thread still alive after the wait
   // fails the test here instead of disturbing the next one.
   EXPECT_TRUE(System::ThreadPoolFair::WaitForLiveThreads(0, 30 * 1000 * 1000));
}

// Tests the predicate every 2 ms on the calling thread for up to 30 seconds of real time. The
// predicate runs at least once and perhaps many times, so it must bear repetition, and the caller
// must not hold a lock that it takes.
bool Eventually(const std::function<bool()> &pred) {
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
   while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) {
         return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
   }
   return true;
}

// Returns one request, head and body, and keeps bytes beyond it in _pending for the next call.
// With "Content-Length: 5" and "helloGET" after the head, it returns the head plus "hello" and
// leaves "GET". The result is empty if the connection ends before the head is complete.
std::string Peer::ReadRequest() {
   char chunk[4096];
   size_t end;
   while ((end = _pending.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::read(_fd, chunk, sizeof chunk);
      if (n <= 0) {
         return {};
      }
      _pending.append(chunk, n);
   }
   std::string request = _pending.substr(0, end + 4);
   _pending.erase(0, end + 4);
   size_t length = 0;
   size_t at = request.find("\r\nContent-Length: ");
   if (at != std::string::npos) {
      // 18 is the length of the searched text: 2 for the line break, 14 for the name, 2 for the
      // colon and space. strtoul stops at the carriage return after the digits.
      length = std::strtoul(request.c_str() + at + 18, nullptr, 10);
   }
   while (_pending.size() < length) {
      ssize_t n = ::read(_fd, chunk, sizeof chunk);
      if (n <= 0) {
         // If the connection ends inside the body, the request is returned with the part that
         // came.
         break;
      }
      _pending.append(chunk, n);
   }
   request += _pending.substr(0, length);
   _pending.erase(0, std::min(length, _pending.size()));
   return request;
}

void Peer::Send(const std::string &bytes) {
   size_t sent = 0;
   while (sent < bytes.size()) {
      // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error return, where SIGPIPE would by default end the whole test
      // process.
      ssize_t n = ::send(_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
         return;
      }
      sent += n;
   }
}

// Reads and discards data until the stream ends or fails, and returns false if neither happens
// within 30 seconds. The 100 ms poll lets the loop look at the deadline while the client is
// silent.
bool Peer::WaitForClose() {
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
   char chunk[4096];
   while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{_fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) {
         continue;
      }
      if (::read(_fd, chunk, sizeof chunk) <= 0) {
         return true;
      }
   }
   return false;
}

ScriptedServer::ScriptedServer(Script script) : _script(std::move(script)) {
   _listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
   int on = 1;
   ::setsockopt(_listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
   // The port stays 0, so the kernel picks a free one, which getsockname then reports.
   sockaddr_in address{};
   address.sin_family = AF_INET;
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   ::bind(_listenFd, reinterpret_cast<sockaddr *>(&address), sizeof address);
   ::listen(_listenFd, 64);
   socklen_t length = sizeof address;
   ::getsockname(_listenFd, reinterpret_cast<sockaddr *>(&address), &length);
   _port = ntohs(address.sin_port);
   // Started last: the socket already listens and the port is known, so a client can connect as
   // soon as the constructor returns.
   _acceptThread = std::thread([this] { AcceptLoop(); });
}

ScriptedServer::~ScriptedServer() {
   // Set before the shutdown that wakes accept, so that the loop sees it and leaves. The
   // descriptor is closed after the join, when the accept thread no longer uses its number.
   _stopping = true;
   ::shutdown(_listenFd, SHUT_RDWR);
   _acceptThread.join();
   ::close(_listenFd);
   std::vector<std::thread> connections;
   {
      std::lock_guard<std::mutex> lock(_mutex);
      // Ends the reads that scripts are blocked in. Entries of finished connections are -1, for
      // which shutdown just fails.
      for (int fd : _fds) {
         ::shutdown(fd, SHUT_RDWR);
      }
      // The threads are moved out and joined without the lock, because each one takes the mutex at
      // its end and would otherwise deadlock with this destructor.
      connections.swap(_connections);
   }
   for (std::thread &t : connections) {
      t.join();
   }
}

void ScriptedServer::AcceptLoop() {
   while (!_stopping) {
      int fd = ::accept(_listenFd, nullptr, nullptr);
      if (fd < 0) {
         if (_stopping) {
            return;
         }
         continue;
      }
      ++_accepted;
      // Held while the thread is created, so the new thread can't reach its own cleanup before the
      // descriptor and the thread are both stored.
      std::lock_guard<std::mutex> lock(_mutex);
      _fds.push_back(fd);
      _connections.emplace_back([this, fd] {
         Peer peer(fd);
         _script(peer);
         std::lock_guard<std::mutex> inner(_mutex);
         // The entry is cleared before the descriptor is closed. Otherwise the destructor could
         // shut down an unrelated socket that had been given the same number.
         for (int &held : _fds) {
            if (held == fd) {
               held = -1;
            }
         }
         ::close(fd);
      });
   }
}

std::vector<std::string> ScriptedServer::Requests() {
   std::lock_guard<std::mutex> lock(_mutex);
   return _requests;
}

void ScriptedServer::RecordRequest(const std::string &request) {
   std::lock_guard<std::mutex> lock(_mutex);
   _requests.push_back(request);
}

Functor<void, System::Stream *, Exception *> Completions::Callback() {
   // Captures this object by pointer, so it must outlive the requests that use the callback. The
   // error is copied into strings because the exception may be a local of the caller, as in
   // PostingStream; an empty string stands for success. The stored reference keeps the stream
   // alive until Clear.
   return [this](System::Stream *stream, Exception *error) {
      std::lock_guard<std::mutex> lock(_mutex);
      _calls.push_back({Ref<System::Stream>(stream), error ? error->GetMessage() : "",
                        error ? System::Testing::ExceptionKind(*error) : ""});
      _changed.notify_all();
   };
}

// Lets go of the streams but keeps the entries, so call counts and error texts stay valid and
// Stream gives null for the older calls.
void Completions::Clear() {
   std::lock_guard<std::mutex> lock(_mutex);
   for (Call &call : _calls) {
      call.stream = nullptr;
   }
}

bool Completions::WaitFor(int n, std::chrono::milliseconds limit) {
   std::unique_lock<std::mutex> lock(_mutex);
   // Counts calls since construction, not since the last wait.
   return _changed.wait_for(lock, limit, [&] { return static_cast<int>(_calls.size()) >= n; });
}

int Completions::Calls() {
   std::lock_guard<std::mutex> lock(_mutex);
   return static_cast<int>(_calls.size());
}

Ref<System::Stream> Completions::Stream(int i) {
   std::lock_guard<std::mutex> lock(_mutex);
   return _calls.at(i).stream;
}

std::string Completions::Error(int i) {
   std::lock_guard<std::mutex> lock(_mutex);
   return _calls.at(i).error;
}

std::string Completions::ErrorType(int i) {
   std::lock_guard<std::mutex> lock(_mutex);
   return _calls.at(i).type;
}

void PostingStream::AsyncWrite(const char *buf, int32_t len, const System::WriteCompletion &done) {
   bool fail;
   {
      std::lock_guard<std::mutex> lock(_mutex);
      // A closed stream fails its writes too. With _failWrites at 2, the next two writes fail and
      // the third goes through, if the stream is still open.
      fail = _failWrites > 0 || _closed;
      if (_failWrites > 0) {
         --_failWrites;
      }
   }
   if (!fail) {
      Write(buf, len);
   }
   Ref<PostingStream> self(this);
   // The completion runs later on the pool, not inside this call. The captured reference keeps the
   // stream alive until then, and the error lives for as long as the completion runs.
   PostToPool([self, done, fail] {
      IOException error("Broken pipe");
      done(self.GetPtr(), fail ? &error : nullptr);
   });
}

void PostingStream::AsyncRead(char *buf, int32_t len, const System::ReadCompletion &done) {
   Ref<PostingStream> self(this);
   {
      std::lock_guard<std::mutex> lock(_mutex);
      // A read of length 0 on an open stream is the pool's idle watch: it is parked until Close
      // completes it. On a closed stream it completes with 0 bytes and no error.
      if (len == 0 && !_closed) {
         _idleRead = done;
         return;
      }
   }
   const int32_t n = len == 0 ? 0 : Read(buf, len);
   PostToPool([self, done, n] { done(self.GetPtr(), nullptr, n); });
}

void PostingStream::Close() {
   System::ReadCompletion idle;
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _closed = true;
      // Taken out under the lock, so a second Close finds no read and the completion runs once. It
      // is posted, so the callback doesn't run inside the caller of Close.
      idle = std::move(_idleRead);
      _idleRead = nullptr;
   }
   if (idle) {
      Ref<PostingStream> self(this);
      PostToPool([self, idle] {
         IOException error("closed");
         idle(self.GetPtr(), &error, 0);
      });
   }
}

bool PostingStream::Closed() {
   std::lock_guard<std::mutex> lock(_mutex);
   return _closed;
}

namespace {
// Handle for a connect whose outcome is already settled when it is returned, so there is nothing
// left to cancel.
class NoAttempt : public System::ScheduledItemMixin, public ObjectImpl {
public:
   bool Cancel() override { return false; }
};
}  // namespace

Ref<System::ScheduledItem> TestCustomSpec::Connect(const ConnectCompletion &done) {
   ++connects;
   Ref<System::Stream> stream = _make();
   // The lambda's reference keeps the new stream alive until the completion has run.
   PostToPool([done, stream] { done(stream.GetPtr(), nullptr); });
   return MakeRef<NoAttempt>();
}

SelfSignedCertificate::SelfSignedCertificate() {
   dir = RavikTest::Shell("mktemp -d");
   // The shell output ends with a line break, which would otherwise become part of each path built
   // from it.
   while (!dir.empty() && dir.back() == '\n') {
      dir.pop_back();
   }
   certificate = dir + "/cert.pem";
   key = dir + "/key.pem";
   // The -nodes option leaves the key without a passphrase, so the server can load it with nobody
   // there to type one.
   RavikTest::Shell("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + certificate +
                    " -days 2 -subj /CN=host-17.example 2>&1");
}

SelfSignedCertificate::~SelfSignedCertificate() { RavikTest::Shell("rm -rf " + dir); }

namespace {
// Makes a real connection and drops it at once, so the server sees it as a client that leaves
// before the handshake.
bool Accepts(int port) {
   int fd = ::socket(AF_INET, SOCK_STREAM, 0);
   sockaddr_in address{};
   address.sin_family = AF_INET;
   address.sin_port = htons(port);
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
   ::close(fd);
   return ok;
}
}  // namespace

OpensslServer::OpensslServer(const SelfSignedCertificate &certificate, const std::vector<std::string> &extra) {
   _port = UnusedLoopbackPort();
   std::vector<std::string> args = {"openssl",
                                    "s_server",
                                    "-quiet",
                                    "-accept",
                                    "127.0.0.1:" + std::to_string(_port),
                                    "-cert",
                                    certificate.certificate,
                                    "-key",
                                    certificate.key};
   args.insert(args.end(), extra.begin(), extra.end());
   std::vector<char *> argv;
   for (std::string &a : args) {
      // These pointers refer to the strings in args, so args must not change from here until the
      // spawn.
      argv.push_back(a.data());
   }
   argv.push_back(nullptr);
   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   // Standard input, output and error all go to /dev/null, which keeps the server's output out of
   // the test's.
   posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
   posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
   posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
   EXPECT_EQ(posix_spawnp(&_pid, "openssl", &actions, nullptr, argv.data(), environ), 0);
   posix_spawn_file_actions_destroy(&actions);
   const int port = _port;
   // The spawn returns before openssl has opened its port, so the constructor polls until a
   // connect succeeds.
   EXPECT_TRUE(Eventually([port] { return Accepts(port); })) << "openssl s_server did not listen";
}

OpensslServer::~OpensslServer() {
   // A pid of 0 or below would make kill address a group of processes. waitpid then reaps the
   // child so that no zombie stays behind.
   if (_pid > 0) {
      ::kill(_pid, SIGTERM);
      ::waitpid(_pid, nullptr, 0);
   }
}

void TlsClientTest::SetUp() {
   SSLTest::SetUp();
   thumbprint = RavikTest::OpensslFingerprint(certificate.certificate, "sha256");
   // A failure here leaves SetUp before the context and pool exist, and gtest then skips the test
   // body.
   ASSERT_FALSE(thumbprint.empty());
   context = Context(Store("", "").GetPtr());
   Service::CreateScratchConfig(config);
   pool = MakeRef<HttpConnectionPoolImpl>(5, 900000000, 0, config.GetPtr());
}

Ref<ConnectionSpec> TlsClientTest::TlsSpec(int port, const std::string &peer, const std::string &print) {
   Ref<ConnectionSpec> tcp;
   CreateTCPConnectionSpec("127.0.0.1", port, false, nullptr, tcp);
   // The TCP spec becomes the lower layer of the TLS spec made by the other overload.
   return TlsSpec(tcp.GetPtr(), peer, print);
}

Ref<ConnectionSpec> TlsClientTest::TlsSpec(ConnectionSpec *lower, const std::string &peer, const std::string &print) {
   Ref<ConnectionSpec> tls;
   CreateSSLConnectionSpec(lower, context.GetPtr(), peer, print, tls);
   return tls;
}

// Lets the kernel choose a port and closes the socket again. Nothing holds the port after the
// return, so the caller should use it at once: either to listen on, or as an address where a
// connect is expected to fail.
int UnusedLoopbackPort() {
   int fd = ::socket(AF_INET, SOCK_STREAM, 0);
   sockaddr_in address{};
   address.sin_family = AF_INET;
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
   socklen_t length = sizeof address;
   ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
   ::close(fd);
   return ntohs(address.sin_port);
}

}  // namespace Testing
}  // namespace Http
}  // namespace Brask
