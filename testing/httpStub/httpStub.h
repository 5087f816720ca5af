#pragma once

// A loopback HTTP server for client tests: it answers each request from a table of pages by path
// (404 "Not Found" for any other path), one request per connection, holds the answer of paths
// marked so until released, or drops the connection unanswered. Connections are handled one after
// another on the stub's own thread.

#include <atomic>
#include <condition_variable>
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
   // The answer at path with another status, for example (500, "Internal Server Error").
   void Serve(const std::string &path, int status, const std::string &reason, const std::string &body);
   // Requests for path wait for Release before they are answered.
   void Hold(const std::string &path);
   void Release();
   // Requests for path are read and their connection closed without an answer.
   void Drop(const std::string &path);
   // The paths requested so far, in order.
   std::vector<std::string> Requests();
   // The requests so far as received: head and body.
   std::vector<std::string> RawRequests();

private:
   void AcceptLoop();
   void Answer(int fd);

   int _listenFd = -1;
   int _port = 0;
   std::atomic<bool> _stopping{false};
   struct Page {
      int status;
      std::string reason;
      std::string body;
   };

   std::mutex _mutex;
   std::condition_variable _released;
   std::map<std::string, Page> _pages;
   std::set<std::string> _dropped;
   std::set<std::string> _held;
   std::vector<std::string> _requests;
   std::vector<std::string> _rawRequests;
   std::thread _thread;
};

}  // namespace Testing
