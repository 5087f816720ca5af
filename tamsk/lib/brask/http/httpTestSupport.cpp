/*
 * Gives HTTP tests real sockets on the loopback interface. LoopbackListener accepts connections
 * through the library's own server socket and turns the asynchronous accept into a blocking call.
 * Command runs a shell command on a thread of its own, so that the test can serve it meanwhile.
 * RawClient speaks to a port through plain system calls and keeps received bytes in one buffer,
 * from which replies are cut one after another, so bytes beyond a reply stay there for the next
 * read.
 */
#include "tamsk/lib/brask/http/httpTestSupport.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "tamsk/lib/brask/system/systemFactory.h"

namespace Brask {
namespace Http {
namespace Testing {

// Port 0 lets the system pick a free port, which is then read back from the binding. A missing
// binding fails the test and yields 0.
int ListenOnLoopback(System::TCPServerSocket *socket) {
   socket->BindAndListen("127.0.0.1", 0);
   Ref<System::TCPBindingInfo> binding;
   socket->GetBindingInfo(binding);
   EXPECT_TRUE(binding);
   return binding ? binding->GetPort() : 0;
}

LoopbackListener::LoopbackListener(System::Testing::StreamTestEnvironment &env) : _env(env) {
   System::GetSystemFactory()->CreateTCPServerSocket(&_server);
   _port = ListenOnLoopback(_server.GetPtr());
}

LoopbackListener::~LoopbackListener() { _server->Close(); }

// The completion may run on another thread, so its result goes into a shared block guarded by a
// mutex, kept alive by whichever of the two sides lets go last.
Ref<System::Stream> LoopbackListener::Accept() {
   auto accepted = std::make_shared<Accepted>();
   _server->AsyncAccept([accepted, this](System::ServerSocket *, Exception *error, System::Stream *stream) {
      {
         std::lock_guard<std::mutex> lock(accepted->mutex);
         accepted->stream = stream;
         accepted->error = error ? error->GetMessage() : "";
         accepted->done = true;
      }
      // Outside our lock: the waiter holds the environment's lock while it looks at ours.
      _env.Notify();
   });
   EXPECT_TRUE(_env.WaitFor([&] {
      std::lock_guard<std::mutex> lock(accepted->mutex);
      return accepted->done;
   }));
   std::lock_guard<std::mutex> lock(accepted->mutex);
   EXPECT_EQ(accepted->error, "");
   return accepted->stream;
}

std::string LoopbackListener::Url(const std::string &path) const {
   return "http://127.0.0.1:" + std::to_string(_port) + path;
}

// Starts at once and returns without waiting. The output is read to its end before pclose, so the
// command cannot stall on a full pipe, and error output is folded into the same text.
Command::Command(const std::string &command) {
   _thread = std::thread([this, command] {
      std::string output;
      FILE *pipe = ::popen((command + " 2>&1").c_str(), "r");
      if (pipe != nullptr) {
         char buffer[4096];
         size_t n;
         while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            output.append(buffer, n);
         }
         ::pclose(pipe);
      }
      // Stored without a lock: Wait joins the thread before it reads the output.
      _output = output;
   });
}

// Destroying a std::thread that is still joinable would terminate the process, so a test that
// never called Wait is covered here.
Command::~Command() {
   if (_thread.joinable()) {
      _thread.join();
   }
}

// May be called again: the second call finds nothing to join and returns the same output.
std::string Command::Wait() {
   if (_thread.joinable()) {
      _thread.join();
   }
   return _output;
}

RawClient::RawClient(int port) {
   _fd = ::socket(AF_INET, SOCK_STREAM, 0);
   // A receive gives up after 30 seconds, so a silent server fails a test instead of hanging it.
   timeval timeout{30, 0};
   ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
   sockaddr_in address{};
   address.sin_family = AF_INET;
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   address.sin_port = htons(static_cast<uint16_t>(port));
   EXPECT_EQ(::connect(_fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
}

RawClient::~RawClient() { ::close(_fd); }

void RawClient::Send(const std::string &bytes) {
   size_t sent = 0;
   while (sent < bytes.size()) {
      // The system may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a
      // connection closed by the peer into an error return instead of a SIGPIPE that would end the
      // process.
      ssize_t n = ::send(_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      sent += static_cast<size_t>(n);
   }
}

// For servers expected to stop reading: a failed or timed-out send ends the loop without failing
// the test. The result counts bytes the local system took, which the peer need not have read.
size_t RawClient::SendUntilEnded(const std::string &bytes) {
   timeval timeout{60, 0};
   ::setsockopt(_fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
   size_t sent = 0;
   while (sent < bytes.size()) {
      ssize_t n = ::send(_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
         break;
      }
      sent += static_cast<size_t>(n);
   }
   return sent;
}

// Returns false both at the end of the stream and on an error or time-out; only the former sets
// _ended, which is how WaitClosed tells them apart.
bool RawClient::Fill() {
   char buffer[65536];
   ssize_t n = ::recv(_fd, buffer, sizeof buffer, 0);
   if (n == 0) {
      _ended = true;
   }
   if (n <= 0) {
      return false;
   }
   _input.append(buffer, static_cast<size_t>(n));
   return true;
}

// Each pass searches again from the same offset, so a marker split between two receives is still
// found.
bool RawClient::ReadUntil(const std::string &marker, size_t from, size_t &at) {
   while ((at = _input.find(marker, from)) == std::string::npos) {
      if (!Fill()) {
         return false;
      }
   }
   return true;
}

// The count is the total wanted in the buffer, including what is already there, not a number of
// further bytes.
bool RawClient::ReadBytes(size_t count) {
   while (_input.size() < count) {
      if (!Fill()) {
         return false;
      }
   }
   return true;
}

bool RawClient::ReadReply(Reply &reply) {
   reply = Reply();
   size_t end;
   if (!ReadUntil("\r\n\r\n", 0, end)) {
      return false;
   }
   reply.head = _input.substr(0, end + 4);
   _input.erase(0, end + 4);
   // The status code follows "HTTP/1.1 ", which is 9 characters long.
   reply.status = std::atoi(reply.head.c_str() + 9);
   size_t line = reply.head.find("\r\n") + 2;
   // The last two bytes of the head are the blank line. For "HTTP/1.1 200 OK", "A: b" and the
   // blank line, the size is 25; the header line starts at 17, the next at 23, and the loop stops.
   while (line < reply.head.size() - 2) {
      size_t next = reply.head.find("\r\n", line);
      std::string text = reply.head.substr(line, next - line);
      size_t colon = text.find(": ");
      std::string name = text.substr(0, colon);
      std::string value = colon == std::string::npos ? "" : text.substr(colon + 2);
      // Set-Cookie may come several times, and the map keeps just the last value of a name, so
      // cookies are collected in a list.
      if (CaseInsensitiveCompare("Set-Cookie", name) == 0) {
         reply.setCookies.push_back(value);
      } else {
         reply.headers[name] = value;
      }
      line = next + 2;
   }
   // These replies carry no body whatever their headers say. A 100 is returned as a reply of its
   // own, and the final one comes from the next call.
   bool headOnly = reply.status == 204 || reply.status == 304 || reply.status == 100;
   if (headOnly || _headRequest) {
      return true;
   }
   auto te = reply.headers.find("Transfer-Encoding");
   auto cl = reply.headers.find("Content-Length");
   if (te != reply.headers.end() && te->second == "chunked") {
      // Offsets run over the buffer, which is cut only once all chunks are in. For a chunk "5"
      // with "hello", the size line ends at 1, 10 bytes are needed, the data starts at 3 and the
      // next chunk at 10.
      size_t at = 0;
      while (true) {
         size_t lineEnd;
         if (!ReadUntil("\r\n", at, lineEnd)) {
            return false;
         }
         size_t size = std::strtoul(_input.c_str() + at, nullptr, 16);
         if (!ReadBytes(lineEnd + 2 + size + 2)) {
            return false;
         }
         reply.body.append(_input, lineEnd + 2, size);
         at = lineEnd + 2 + size + 2;
         if (size == 0) {
            break;
         }
      }
      // The raw body keeps the size lines and line ends that the decoded body leaves out.
      reply.rawBody = _input.substr(0, at);
      _input.erase(0, at);
   } else if (cl != reply.headers.end()) {
      size_t length = std::strtoul(cl->second.c_str(), nullptr, 10);
      if (!ReadBytes(length)) {
         return false;
      }
      reply.body = reply.rawBody = _input.substr(0, length);
      _input.erase(0, length);
   } else {
      // With neither header the body has no stated length, so everything is taken until Fill
      // brings no more.
      while (Fill()) {
      }
      reply.body = reply.rawBody = _input;
      _input.clear();
   }
   return true;
}

// True only when the stream ended with nothing left unread. Buffered bytes are checked first, so
// unexpected data before the close gives false, as does a receive that times out.
bool RawClient::WaitClosed() {
   while (true) {
      if (!_input.empty()) {
         return false;
      }
      if (_ended) {
         return true;
      }
      if (!Fill() && !_ended) {
         return false;
      }
   }
}

}  // namespace Testing
}  // namespace Http
}  // namespace Brask
