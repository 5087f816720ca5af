// The loopback HTTP stub.

#include "testing/httpStub/httpStub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace Testing {

HttpStub::HttpStub() {
   _listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   sockaddr_in address{};
   address.sin_family = AF_INET;
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t length = sizeof address;
   if (_listenFd < 0 || ::bind(_listenFd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
       ::listen(_listenFd, 16) != 0 || ::getsockname(_listenFd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
      int error = errno;
      if (_listenFd >= 0) {
         ::close(_listenFd);
      }
      throw std::runtime_error(std::string("HTTP stub cannot listen: ") + std::strerror(error));
   }
   _port = ntohs(address.sin_port);
   _thread = std::thread([this] { AcceptLoop(); });
}

HttpStub::~HttpStub() {
   {
      std::lock_guard<std::mutex> hold(_mutex);
      _stopping.store(true);
      _held.clear();
   }
   _released.notify_all();
   ::shutdown(_listenFd, SHUT_RDWR);
   _thread.join();
   std::vector<std::thread> connections;
   {
      std::lock_guard<std::mutex> hold(_mutex);
      // Wakes connection threads blocked reading from a client that keeps its connection open.
      for (int fd : _open) {
         ::shutdown(fd, SHUT_RDWR);
      }
      connections.swap(_connections);
   }
   for (std::thread &connection : connections) {
      connection.join();
   }
   ::close(_listenFd);
}

void HttpStub::Serve(const std::string &path, const std::string &body) { Serve(path, 200, "OK", body); }

void HttpStub::Serve(const std::string &path, int status, const std::string &reason, const std::string &body) {
   std::lock_guard<std::mutex> hold(_mutex);
   _pages[path] = Page{status, reason, body, ""};
}

void HttpStub::AddHeader(const std::string &path, const std::string &line) {
   std::lock_guard<std::mutex> hold(_mutex);
   _pages.at(path).headers += line + "\r\n";
}

void HttpStub::Hold(const std::string &path) {
   std::lock_guard<std::mutex> hold(_mutex);
   _held.insert(path);
}

void HttpStub::Release() {
   {
      std::lock_guard<std::mutex> hold(_mutex);
      _held.clear();
   }
   _released.notify_all();
}

void HttpStub::Release(const std::string &path) {
   {
      std::lock_guard<std::mutex> hold(_mutex);
      _held.erase(path);
   }
   _released.notify_all();
}

size_t HttpStub::CountLocked(const std::string &path) const {
   size_t count = 0;
   for (const std::string &seen : _requests) {
      count += seen == path ? 1 : 0;
   }
   return count;
}

bool HttpStub::WaitForRequests(const std::string &path, size_t count) {
   std::unique_lock<std::mutex> hold(_mutex);
   return _arrived.wait_for(hold, std::chrono::seconds(30), [&] { return CountLocked(path) >= count; });
}

std::vector<std::string> HttpStub::RawRequests() {
   std::lock_guard<std::mutex> hold(_mutex);
   return _rawRequests;
}

void HttpStub::Drop(const std::string &path) {
   std::lock_guard<std::mutex> hold(_mutex);
   _dropped.insert(path);
}

std::vector<std::string> HttpStub::Requests() {
   std::lock_guard<std::mutex> hold(_mutex);
   return _requests;
}

void HttpStub::AcceptLoop() {
   while (!_stopping.load()) {
      int fd = ::accept4(_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
         if (errno == EINTR) {
            continue;
         }
         return;
      }
      std::lock_guard<std::mutex> hold(_mutex);
      if (_stopping.load()) {
         ::close(fd);
         return;
      }
      _open.insert(fd);
      _connections.emplace_back([this, fd] {
         Answer(fd);
         std::lock_guard<std::mutex> done(_mutex);
         _open.erase(fd);
         ::close(fd);
      });
   }
}

void HttpStub::Answer(int fd) {
   std::string head;
   char chunk[1024];
   while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) {
         return;
      }
      head.append(chunk, static_cast<size_t>(n));
   }
   // The body follows the head by its Content-Length, if any.
   size_t headEnd = head.find("\r\n\r\n") + 4;
   size_t bodyLength = 0;
   size_t at = head.find("Content-Length: ");
   if (at != std::string::npos && at < headEnd) {
      bodyLength = std::stoul(head.substr(at + 16));
   }
   while (head.size() < headEnd + bodyLength) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) {
         return;
      }
      head.append(chunk, static_cast<size_t>(n));
   }
   // "<method> <path> HTTP/1.1"
   size_t start = head.find(' ') + 1;
   std::string path = head.substr(start, head.find(' ', start) - start);
   std::string response;
   {
      std::unique_lock<std::mutex> hold(_mutex);
      _requests.push_back(path);
      _rawRequests.push_back(head);
      _arrived.notify_all();
      _released.wait(hold, [&] { return _held.count(path) == 0; });
      if (_dropped.count(path) != 0 || _stopping.load()) {
         return;
      }
      auto page = _pages.find(path);
      const Page answer = page != _pages.end() ? page->second : Page{404, "Not Found", "", ""};
      response = "HTTP/1.1 " + std::to_string(answer.status) + " " + answer.reason +
                 "\r\nContent-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n" +
                 answer.headers + "\r\n" + answer.body;
   }
   size_t sent = 0;
   while (sent < response.size()) {
      ssize_t n = ::send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
         return;
      }
      sent += static_cast<size_t>(n);
   }
}

}  // namespace Testing
