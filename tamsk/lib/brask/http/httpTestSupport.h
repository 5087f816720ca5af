#pragma once

// For HTTP tests: a stream that plays back scripted reads and records what is written.

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tamsk/lib/brask/asio/stream.h"
#include "tamsk/lib/brask/asio/streamTestSupport.h"
#include "tamsk/lib/brask/asio/tcpServerSocketAsio.h"
#include "tamsk/lib/brask/http/httpCommon.h"
#include "tamsk/lib/brask/main/session.h"
#include "tamsk/lib/brask/main/sessionPool.h"

namespace Brask {
namespace Http {
namespace Testing {

// The message of the E the call throws, "no error" when it throws none.
template <class E = MalformedHeaderException, class Fn>
std::string Failure(Fn fn) {
   try {
      fn();
   } catch (const E &e) {
      return e.GetMessage();
   }
   return "no error";
}

class ScriptedStream : public System::Stream, public ObjectImpl {
public:
   // Each read hands out at most the rest of the next piece; an empty script reads as the end.
   explicit ScriptedStream(std::deque<std::string> reads = {}) : _reads(std::move(reads)) {}

   std::string ToString() const override { return "<scripted stream>"; }
   void Write(const char *buf, int32_t len) override {
      std::lock_guard<std::mutex> lock(_mutex);
      _written.append(buf, len);
   }
   void AsyncWrite(const char *buf, int32_t len, const System::WriteCompletion &done) override {
      Write(buf, len);
      done(this, nullptr);
   }
   int32_t Read(char *buf, int32_t len) override {
      std::lock_guard<std::mutex> lock(_mutex);
      ++readCalls;
      if (_reads.empty()) {
         return 0;
      }
      std::string &next = _reads.front();
      int32_t n = std::min<int32_t>(len, static_cast<int32_t>(next.size()));
      std::memcpy(buf, next.data(), n);
      next.erase(0, n);
      if (next.empty()) {
         _reads.pop_front();
      }
      return n;
   }
   void AsyncRead(char *buf, int32_t len, const System::ReadCompletion &done) override {
      int32_t n = Read(buf, len);
      done(this, nullptr, n);
   }
   void SetWriteTimeout(int64_t, int32_t, const char *) override {}
   void SetReadTimeout(int64_t, int32_t, const char *) override {}
   void Close() override { closed = true; }
   bool GetBindingInfo(const std::type_info &, Ref<System::BindingInfo> *, Ref<System::BindingInfo> *) override {
      return false;
   }

   std::string Written() {
      std::lock_guard<std::mutex> lock(_mutex);
      return _written;
   }

   int readCalls = 0;
   bool closed = false;

private:
   std::mutex _mutex;
   std::deque<std::string> _reads;
   std::string _written;
};

// The session pool's bookkeeping without its reaper.
class MemorySessionPool : public SessionPool, public ObjectImpl {
public:
   void CollectStats(PerfCounter::LwStatsBuilder &) override {}
   void RegisterSession(Session *session) override {
      if (session->IsClosed()) {
         return;
      }
      std::lock_guard<std::mutex> lock(_mutex);
      _sessions[session->GetId()] = session;
   }
   bool UnregisterSession(const std::string &id) override {
      Ref<Session> session;
      {
         std::lock_guard<std::mutex> lock(_mutex);
         auto found = _sessions.find(id);
         if (found == _sessions.end()) {
            return false;
         }
         session = found->second;
         _sessions.erase(found);
      }
      session->Close();
      return true;
   }
   bool FindSession(const std::string &id, Ref<Session> &out) override {
      std::lock_guard<std::mutex> lock(_mutex);
      auto found = _sessions.find(id);
      if (found == _sessions.end()) {
         return false;
      }
      out = found->second;
      return true;
   }
   void GetSessionsForUser(const std::string &, std::vector<Ref<Session>> &) override {}
   void GetSessions(std::vector<Ref<Session>> &) override {}
   bool AcquireTicket(const std::string &, std::string &) override { return false; }
   bool UseTicket(const std::string &, Ref<Session> &) override { return false; }
   // Sessions hold their pool; the test's pool lets go of them at the end.
   void UnregisterAll() {
      std::map<std::string, Ref<Session>> all;
      {
         std::lock_guard<std::mutex> lock(_mutex);
         all.swap(_sessions);
      }
      for (auto &entry : all) {
         entry.second->Close();
      }
   }

private:
   std::mutex _mutex;
   std::map<std::string, Ref<Session>> _sessions;
};

// Binds the socket to 127.0.0.1 on a port the kernel picks and listens; returns that port. A port
// found free and bound later may be taken in between by another test running at the same time.
int ListenOnLoopback(System::TCPServerSocket *socket);

// A blocking client socket to 127.0.0.1 that reads whole HTTP responses (30-second receive limit).
class RawClient {
public:
   struct Reply {
      std::string head;
      int status = 0;
      std::map<std::string, std::string, CaseInsensitiveLess> headers;
      std::vector<std::string> setCookies;
      std::string rawBody;  // as sent, chunk lines included
      std::string body;  // with the chunks undone
   };

   explicit RawClient(int port);
   ~RawClient();
   void Send(const std::string &bytes);
   // Sends until all is sent or the server ends the connection: how many bytes it took (the
   // kernel's buffers included).
   size_t SendUntilEnded(const std::string &bytes);
   // One response, its body framed by chunks, Content-Length or the end of the connection; false
   // when the connection ended first.
   bool ReadReply(Reply &reply);
   // Replies to HEAD requests carry no body.
   void ExpectHeadReply(bool on) { _headRequest = on; }
   // True once the server closed the connection with nothing more sent.
   bool WaitClosed();
   int Fd() const { return _fd; }

private:
   bool Fill();
   bool ReadUntil(const std::string &marker, size_t from, size_t &at);
   bool ReadBytes(size_t count);

   int _fd = -1;
   std::string _input;
   bool _ended = false;
   bool _headRequest = false;
};

// A TCP listener on 127.0.0.1 with a port of the system's choice.
class LoopbackListener {
public:
   explicit LoopbackListener(System::Testing::StreamTestEnvironment &env);
   ~LoopbackListener();
   // Waits (generously) for the next connection.
   Ref<System::Stream> Accept();
   int Port() const { return _port; }
   std::string Url(const std::string &path) const;
   System::TCPServerSocket *Server() { return _server.GetPtr(); }

private:
   struct Accepted {
      std::mutex mutex;
      bool done = false;
      std::string error;
      Ref<System::Stream> stream;
   };
   System::Testing::StreamTestEnvironment &_env;
   Ref<System::TCPServerSocket> _server;
   int _port = 0;
};

// A shell command run on its own thread; Wait returns what it printed (standard error included).
class Command {
public:
   explicit Command(const std::string &command);
   ~Command();
   std::string Wait();

private:
   std::thread _thread;
   std::string _output;
};

}  // namespace Testing
}  // namespace Http
}  // namespace Brask
