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
namespace {

// A loopback port that was free a moment ago.
int FreeLoopbackPort() {
   int fd = ::socket(AF_INET, SOCK_STREAM, 0);
   sockaddr_in address{};
   address.sin_family = AF_INET;
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t length = sizeof address;
   EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
   ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
   ::close(fd);
   return ntohs(address.sin_port);
}

}  // namespace

LoopbackListener::LoopbackListener(System::Testing::StreamTestEnvironment &env) : _env(env) {
   System::GetSystemFactory()->CreateTCPServerSocket(&_server);
   _port = FreeLoopbackPort();
   _server->BindAndListen("127.0.0.1", _port);
}

LoopbackListener::~LoopbackListener() {
   _server->Close();
}

Ref<System::Stream> LoopbackListener::Accept() {
   auto accepted = std::make_shared<Accepted>();
   _server->AsyncAccept([accepted, this](System::ServerSocket *, Exception *error, System::Stream *stream) {
      std::lock_guard<std::mutex> lock(accepted->mutex);
      accepted->stream = stream;
      accepted->error = error ? error->GetMessage() : "";
      accepted->done = true;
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
      _output = output;
   });
}

Command::~Command() {
   if (_thread.joinable()) {
      _thread.join();
   }
}

std::string Command::Wait() {
   if (_thread.joinable()) {
      _thread.join();
   }
   return _output;
}

}  // namespace Testing
}  // namespace Http
}  // namespace Brask
