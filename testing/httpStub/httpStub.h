#pragma once

// A loopback HTTP server for client tests: it answers each request from a table of pages by path
// (404 "Not Found" for any other path), one request per connection, holds the answer of paths
// marked so until released, or drops the connection unanswered. Each connection has a thread of its
// own, so a held answer does not hold up the others.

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
   // One more header line ("Name: value") in the answer at path, which must be served.
   void AddHeader(const std::string &path, const std::string &line);
   // Requests for path wait for Release before they are answered.
   void Hold(const std::string &path);
   void Release();
   void Release(const std::string &path);
   // Waits (30 s at most) until count requests for path have arrived; false when they did not.
   bool WaitForRequests(const std::string &path, size_t count);
   // Requests for path are read and their connection closed without an answer.
   void Drop(const std::string &path);
   // The paths requested so far, in order.
   std::vector<std::string> Requests();
   // The requests so far as received: head and body.
   std::vector<std::string> RawRequests();

private:
   void AcceptLoop();
   void Answer(int fd);
   size_t CountLocked(const std::string &path) const;

   int _listenFd = -1;
   int _port = 0;
   std::atomic<bool> _stopping{false};
   struct Page {
      int status;
      std::string reason;
      std::string body;
      std::string headers;
   };

   std::mutex _mutex;
   std::condition_variable _released;
   std::condition_variable _arrived;
   std::set<int> _open;
   std::vector<std::thread> _connections;
   std::map<std::string, Page> _pages;
   std::set<std::string> _dropped;
   std::set<std::string> _held;
   std::vector<std::string> _requests;
   std::vector<std::string> _rawRequests;
   std::thread _thread;
};

}  // namespace Testing
