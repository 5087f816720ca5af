#pragma once

// A loopback HTTP server for client tests: it answers each GET from a table of pages by path (404
// "Not Found" for any other path), one request per connection, or drops the connection unanswered
// for paths marked so. Connections are handled one after another on the stub's own thread.

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace Testing {

class HttpStub {
public:
   // Listens on an ephemeral port of 127.0.0.1.
   HttpStub();
   ~HttpStub();
   HttpStub(const HttpStub &) = delete;
   HttpStub &operator=(const HttpStub &) = delete;

   int Port() const { return _port; }
   // The body served with status 200 at path.
   void Serve(const std::string &path, const std::string &body);
   // Requests for path are read and their connection closed without an answer.
   void Drop(const std::string &path);
   // The paths requested so far, in order.
   std::vector<std::string> Requests();

private:
   void AcceptLoop();
   void Answer(int fd);

   int _listenFd = -1;
   int _port = 0;
   std::atomic<bool> _stopping{false};
   std::mutex _mutex;
   std::map<std::string, std::string> _pages;
   std::set<std::string> _dropped;
   std::vector<std::string> _requests;
   std::thread _thread;
};

}  // namespace Testing
