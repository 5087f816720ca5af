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

#include "tamsk/lib/brask/asio/stream.h"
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

// A loopback port that nothing listens on right now.
int UnusedLoopbackPort();

}  // namespace Testing
}  // namespace Http
}  // namespace Brask
