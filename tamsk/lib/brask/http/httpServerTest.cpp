// The HTTP service, its connections, responses and the unsupported-method answers, driven over
// loopback TCP by a raw client and by curl.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tamsk/lib/brask/asio/acceptFailureTestSupport.h"
#include "tamsk/lib/brask/asio/ioctlFallback.h"
#include "tamsk/lib/brask/asio/timeoutTicker.h"
#include "tamsk/lib/brask/http/httpSvc.h"
#include "tamsk/lib/brask/http/httpTestSupport.h"
#include "tamsk/lib/brask/http/requestHandlerMixin.h"
#include "tamsk/lib/brask/http/strangerLines.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/brask/system/systemFactory.h"

namespace Brask::Http {
namespace {

using Testing::RawClient;
using Reply = RawClient::Reply;
using Behaviour = std::function<void(Request *, Response *)>;

// Answers by path with the behaviour registered for it; every method goes to the same behaviour.
class ScriptedHandler : public RequestHandler, public ObjectImpl {
public:
   explicit ScriptedHandler(Behaviour fallback) : _fallback(std::move(fallback)) {}
   void On(const std::string &path, Behaviour behaviour) { _byPath[path] = std::move(behaviour); }

   void HandleDelete(Request *q, Response *r) override { Run(q, r); }
   void HandlePost(Request *q, Response *r) override { Run(q, r); }
   void HandleHead(Request *q, Response *r) override { Run(q, r); }
   void HandleGet(Request *q, Response *r) override { Run(q, r); }
   void HandlePut(Request *q, Response *r) override { Run(q, r); }

   std::atomic<int> calls{0};

private:
   void Run(Request *request, Response *response) {
      calls++;
      auto *impl = dynamic_cast<RequestImpl *>(request);
      auto found = _byPath.find(impl->GetPath());
      (found == _byPath.end() ? _fallback : found->second)(request, response);
   }
   Behaviour _fallback;
   std::map<std::string, Behaviour> _byPath;
};

// Serves GET only; the rest goes to the mixin.
class GetOnlyHandler : public RequestHandlerMixin, public ObjectImpl {
public:
   explicit GetOnlyHandler(Service::Logger *logger) : RequestHandlerMixin(logger) {}
   void HandleGet(Request *, Response *response) override {
      response->Write("got", 3);
      response->Complete();
   }
};

std::string Text(size_t size) {
   std::string text(size, ' ');
   for (size_t i = 0; i < size; ++i) {
      text[i] = static_cast<char>('a' + i % 26);
   }
   return text;
}

void WriteAndComplete(Response *response, const std::string &body) {
   response->Write(body.data(), static_cast<int32_t>(body.size()));
   response->Complete();
}

// Polls until the condition holds or the deadline passes; for conditions nothing notifies.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
   const auto end = std::chrono::steady_clock::now() + deadline;
   while (!pred()) {
      if (std::chrono::steady_clock::now() > end) {
         return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   return true;
}

size_t OpenDescriptors() {
   size_t count = 0;
   for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator();
        ++it) {
      ++count;
   }
   return count;
}

// User and system time of the process, in clock ticks.
int64_t CpuTicks() {
   std::ifstream file("/proc/self/stat");
   const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
   // The fields after the command name (which may hold blanks), from the third on.
   std::istringstream rest(text.substr(text.rfind(')') + 2));
   std::vector<std::string> fields;
   for (std::string field; rest >> field;) {
      fields.push_back(field);
   }
   return fields.size() > 12 ? std::stoll(fields[11]) + std::stoll(fields[12]) : -1;
}

void ResetOnClose(int fd) {
   const linger abort{1, 0};
   ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

// Answers later, on a thread of its own, as the SOAP dispatch's long tasks do: each response goes
// out the given time after its request came.
class LaterResponder {
public:
   explicit LaterResponder(std::chrono::milliseconds delay) : _delay(delay), _thread([this] { Run(); }) {}
   ~LaterResponder() {
      {
         std::lock_guard<std::mutex> hold(_mutex);
         _stop = true;
      }
      _wake.notify_all();
      _thread.join();
   }
   void Answer(Response *response, const std::string &body) {
      std::lock_guard<std::mutex> hold(_mutex);
      _queue.push_back({Ref<Response>(response), body, std::chrono::steady_clock::now() + _delay});
      _wake.notify_all();
   }

private:
   struct Later {
      Ref<Response> response;
      std::string body;
      std::chrono::steady_clock::time_point due;
   };
   void Run() {
      std::unique_lock<std::mutex> hold(_mutex);
      while (!_stop || !_queue.empty()) {
         if (_queue.empty()) {
            _wake.wait(hold);
         } else if (std::chrono::steady_clock::now() < _queue.front().due) {
            _wake.wait_until(hold, _queue.front().due);
         } else {
            Later next = std::move(_queue.front());
            _queue.pop_front();
            hold.unlock();
            try {
               WriteAndComplete(next.response.GetPtr(), next.body);
            } catch (const Exception &) {
               // Its client is gone.
            }
            next.response = nullptr;
            hold.lock();
         }
      }
   }

   const std::chrono::milliseconds _delay;
   std::mutex _mutex;
   std::condition_variable _wake;
   std::deque<Later> _queue;
   bool _stop = false;
   std::thread _thread;
};

class HttpServerTest : public ::testing::Test {
protected:
   HttpServerTest() {
      Service::CreateScratchConfig(config);
      config->GetRootView(root);
   }
   ~HttpServerTest() override {
      if (service) {
         service->Stop();
      }
      // Every client is gone by now; their connections end on pool threads, which must not
      // outlive the environment.
      EXPECT_TRUE(env.WaitFor([] { return HttpConnection::GetLiveCount() == 0; }));
      EXPECT_TRUE(env.Pool().WaitUntilQuiet());
   }

   void StartService(RequestHandler *defaultHandler, const std::map<std::string, RequestHandler *> &paths = {}) {
      System::GetSystemFactory()->CreateTCPServerSocket(&socket);
      port = Testing::ListenOnLoopback(socket.GetPtr());
      service = new HttpSvcImpl(socket.GetPtr(), logger.GetPtr(), GetDefaultSecurityHeaders(), config.GetPtr());
      for (const auto &entry : paths) {
         service->RegisterRequestHandler(entry.first, entry.second);
      }
      if (defaultHandler) {
         service->SetDefaultRequestHandler(defaultHandler);
      }
      service->Start();
   }

   // The system hands a connection that has sent nothing over only once its first bytes come or
   // its deferral has gone by (seconds): what the table does with silent connections, as it does
   // with those handed over at the deferral's end, is shown without waiting for it.
   void AcceptSilentConnectionsAtOnce() {
      const int none = 0;
      ASSERT_EQ(socket->SetSockOpt(IPPROTO_TCP, TCP_DEFER_ACCEPT, &none, sizeof none), 0);
   }

   // One request on a new connection.
   Reply Exchange(const std::string &request, bool *closed = nullptr) {
      RawClient client(port);
      client.Send(request);
      Reply reply;
      EXPECT_TRUE(client.ReadReply(reply)) << request;
      if (closed) {
         *closed = client.WaitClosed();
      }
      return reply;
   }

   // The simulated clock of the tests that move time themselves (UseSimulatedClock). It stays
   // installed, and alive, until the service has stopped and its pool threads, which read the
   // installed clock at any moment, are quiet.
   void UseSimulatedClock() { useClock.emplace(clock); }
   System::SimulatedClock clock;
   std::optional<System::ScopedClock> useClock;

   System::Testing::StreamTestEnvironment env;
   Service::LogCapture capture{{"Default"}};
   Ref<Service::Logger> logger = Service::CreateLogger("HttpServerTest");
   Ref<Service::Config> config;
   Ref<Service::Config::View> root;
   Ref<System::TCPServerSocket> socket;
   Ref<HttpSvcImpl> service;
   int port = 0;
   // Outlives every connection: the destructor waits for them first.
   std::unique_ptr<LaterResponder> later;
};

TEST_F(HttpServerTest, BodyFramingFollowsTheClientAndTheHandler) {
   Ref<ScriptedHandler> handler(new ScriptedHandler([](Request *, Response *r) { WriteAndComplete(r, Text(10)); }));
   handler->On("/big", [](Request *, Response *r) { WriteAndComplete(r, Text(20000)); });
   handler->On("/preset", [](Request *, Response *r) {
      r->SetContentLength(20000);
      std::string body = Text(20000);
      r->Write(body.data(), 20000);
   });
   handler->On("/empty", [](Request *, Response *r) {
      r->SetStatus(GetHttpStatus(204));
      r->Complete();
   });
   handler->On("/cookies", [](Request *, Response *r) {
      Ref<Cookie> a, b;
      CreateCookie("a", "1", a);
      CreateCookie("b", "2", b);
      r->AddCookie(a);
      r->AddCookie(b);
      WriteAndComplete(r, "ok");
   });
   handler->On("/bighead", [](Request *, Response *r) {
      r->SetHeader("X-Large", std::string(3000, 'h'));
      WriteAndComplete(r, Text(20000));
   });
   handler->On("/limit", [](Request *, Response *r) {
      std::string body = Text(20000);
      r->Write(body.data(), 20000);
      try {
         r->Write(body.data(), 20000);
      } catch (const IOException &e) {
         r->SendError(GetHttpStatus(500), e.GetMessage());
      }
   });
   root->SetString("brask/http/maxBufferedResponseBytes", "30000");
   StartService(handler.GetPtr());

   Reply small = Exchange("GET / HTTP/1.1\r\n\r\n");
   EXPECT_EQ(small.headers["Content-Length"], "10");
   EXPECT_EQ(small.headers.count("Transfer-Encoding"), 0u);
   EXPECT_EQ(small.headers["Connection"], "Keep-Alive");
   EXPECT_EQ(small.head.substr(0, 17), "HTTP/1.1 200 OK\r\n");
   EXPECT_EQ(small.head.find("Date: "), 17u);

   Reply big = Exchange("GET /big HTTP/1.1\r\n\r\n");
   EXPECT_EQ(big.headers["Transfer-Encoding"], "chunked");
   EXPECT_EQ(big.rawBody.substr(0, 6), "37C8\r\n");
   EXPECT_EQ(big.rawBody.substr(big.rawBody.size() - 7), "\r\n0\r\n\r\n");
   EXPECT_EQ(big.body, Text(20000));
   EXPECT_EQ(big.headers.count("Content-Length"), 0u);

   Reply preset = Exchange("GET /preset HTTP/1.1\r\n\r\n");
   EXPECT_EQ(preset.headers.count("Transfer-Encoding"), 0u);
   EXPECT_EQ(preset.headers["Content-Length"], "20000");
   EXPECT_EQ(preset.headers["Connection"], "Keep-Alive");
   EXPECT_EQ(preset.body, Text(20000));

   Reply whole = Exchange("GET /big HTTP/1.1\r\nUser-Agent: Velmor-client\r\n\r\n");
   EXPECT_EQ(whole.headers["Content-Length"], "20000");
   EXPECT_EQ(whole.body, Text(20000));
   Reply limited = Exchange("GET /limit HTTP/1.1\r\nUser-Agent: Velmor-client\r\n\r\n");
   EXPECT_EQ(limited.status, 500);
   EXPECT_EQ(limited.body, "Write would exceeded maximum buffered response size");

   bool closed = false;
   Reply untilClose = Exchange("GET /big HTTP/1.0\r\n\r\n", &closed);
   EXPECT_EQ(untilClose.headers["Connection"], "close");
   EXPECT_EQ(untilClose.body, Text(20000));
   EXPECT_TRUE(closed);

   Reply empty = Exchange("GET /empty HTTP/1.1\r\n\r\n");
   EXPECT_EQ(empty.status, 204);
   EXPECT_EQ(empty.headers.count("Content-Length"), 0u);

   Reply cookies = Exchange("GET /cookies HTTP/1.1\r\n\r\n");
   EXPECT_EQ(cookies.setCookies, (std::vector<std::string>{"a=\"1\"; Path=/; ", "b=\"2\"; Path=/; "}));

   Reply bighead = Exchange("GET /bighead HTTP/1.1\r\n\r\n");
   EXPECT_EQ(bighead.headers["X-Large"], std::string(3000, 'h'));
   EXPECT_EQ(bighead.body, Text(20000));
}

TEST_F(HttpServerTest, ErrorRepliesRedirectsAndResets) {
   Ref<ScriptedHandler> handler(
      new ScriptedHandler([](Request *, Response *r) { r->SendError(GetHttpStatus(404), "nope"); }));
   handler->On("/redirect", [](Request *, Response *r) { r->Redirect("/elsewhere"); });
   handler->On("/auth", [](Request *, Response *r) { r->RequestBasicAuth("host-17.example"); });
   handler->On("/late", [](Request *, Response *r) {
      std::string body = Text(20000);
      r->Write(body.data(), 20000);
      std::string first, second;
      try {
         r->Redirect("/x");
      } catch (const IOException &e) {
         first = e.GetMessage();
      }
      try {
         r->RequestBasicAuth("x");
      } catch (const IOException &e) {
         second = e.GetMessage();
      }
      std::string text = first + "|" + second;
      r->Write(text.data(), static_cast<int32_t>(text.size()));
      r->Complete();
   });
   handler->On("/head", [](Request *, Response *r) {
      r->SetContentLength(500);
      r->Complete();
   });
   StartService(handler.GetPtr());

   bool closed = false;
   Reply error = Exchange("GET / HTTP/1.1\r\n\r\n", &closed);
   EXPECT_EQ(error.head.substr(0, 24), "HTTP/1.1 404 Not Found\r\n");
   EXPECT_EQ(error.headers["Connection"], "close");
   EXPECT_EQ(error.headers["Content-Type"], "text/plain; charset=utf-8");
   EXPECT_EQ(error.headers["Content-Length"], "4");
   EXPECT_EQ(error.body, "nope");
   EXPECT_TRUE(closed);

   Reply redirect = Exchange("GET /redirect HTTP/1.1\r\n\r\n");
   EXPECT_EQ(redirect.status, 303);
   EXPECT_EQ(redirect.headers["Location"], "/elsewhere");
   EXPECT_EQ(redirect.headers["Content-Length"], "0");
   Reply auth = Exchange("GET /auth HTTP/1.1\r\n\r\n");
   EXPECT_EQ(auth.status, 401);
   EXPECT_EQ(auth.headers["WWW-Authenticate"], "Basic realm=\"host-17.example\"");

   Reply late = Exchange("GET /late HTTP/1.1\r\n\r\n");
   EXPECT_EQ(late.body.substr(20000), "Header already sent to client.|Data already transmitted; cannot reset.");

   RawClient client(port);
   client.ExpectHeadReply(true);
   client.Send("HEAD /head HTTP/1.1\r\n\r\n");
   Reply head;
   ASSERT_TRUE(client.ReadReply(head));
   EXPECT_EQ(head.headers["Content-Length"], "500");
}

TEST_F(HttpServerTest, KeepAliveFollowsTheConnectionTokens) {
   Ref<ScriptedHandler> handler(new ScriptedHandler([](Request *, Response *r) { WriteAndComplete(r, "hi"); }));
   StartService(handler.GetPtr());
   struct Case {
      const char *version;
      const char *connection;
      bool staysOpen;
   } cases[] = {
      {"HTTP/1.0", nullptr, false},     {"HTTP/1.0", "Keep-Alive", true}, {"HTTP/1.0", "keep-alive", true},
      {"HTTP/1.1", "Close", false},     {"HTTP/1.1", "close", false},     {"HTTP/1.1", nullptr, true},
      {"HTTP/1.1", "TE, close", false},
   };
   for (const Case &c : cases) {
      std::string request = std::string("GET / ") + c.version + "\r\n";
      if (c.connection) {
         request += std::string("Connection: ") + c.connection + "\r\n";
      }
      request += "\r\n";
      RawClient client(port);
      client.Send(request);
      Reply first;
      ASSERT_TRUE(client.ReadReply(first));
      if (c.staysOpen) {
         client.Send(request);
         Reply second;
         EXPECT_TRUE(client.ReadReply(second)) << request;
         EXPECT_EQ(second.body, "hi");
      } else {
         EXPECT_TRUE(client.WaitClosed()) << request;
      }
   }
}

TEST_F(HttpServerTest, HandlersByPathAndRefusals) {
   Ref<ScriptedHandler> sdk(new ScriptedHandler([](Request *, Response *r) { WriteAndComplete(r, "sdk"); }));
   Ref<ScriptedHandler> fallback(new ScriptedHandler([](Request *, Response *r) { WriteAndComplete(r, "default"); }));
   StartService(fallback.GetPtr(), {{"/sdk", sdk.GetPtr()}});
   EXPECT_EQ(Exchange("GET /sdk?wsdl HTTP/1.1\r\n\r\n").body, "sdk");
   EXPECT_EQ(Exchange("GET /sdk/ HTTP/1.1\r\n\r\n").body, "sdk");
   EXPECT_EQ(Exchange("GET /other HTTP/1.1\r\n\r\n").body, "default");

   struct Case {
      std::string request;
      int status;
      const char *body;
   } cases[] = {
      {"PATCH /sdk HTTP/1.1\r\n\r\n", 501, ""},
      {"OPTIONS /sdk HTTP/1.1\r\n\r\n", 501, ""},
      {"CONNECT host-17.example:443 HTTP/1.1\r\n\r\n", 501, ""},
      {"BREW / HTTP/1.1\r\n\r\n", 501, ""},
      {"GET / HTTP/1.1\r\nX: " + std::string(20480, 'x') + "\r\n\r\n", 400, "Request header unexpectedly large"},
      {"GET /%ff HTTP/1.1\r\n\r\n", 400, "Invalid UTF-8"},
      {"GET / HTTP/1.1\r\n: v\r\n\r\n", 400, "Empty field name"},
      // Read as a body to come by some and as none by others: refused, whatever follows.
      {"POST / HTTP/1.1\r\nContent-Length : 4000\r\n\r\n", 400, "Whitespace between field name and colon"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding\t: chunked\r\n\r\n", 400, "Whitespace between field name and colon"},
   };
   for (const Case &c : cases) {
      Reply reply = Exchange(c.request);
      EXPECT_EQ(reply.status, c.status) << c.request.substr(0, 40);
      EXPECT_EQ(reply.body, c.body) << c.request.substr(0, 40);
   }
   EXPECT_TRUE(capture.Has(Service::kLogWarning, "PATCH method not supported with this Request Handler."));
   EXPECT_TRUE(capture.Has(Service::kLogWarning, "Unknown method in HTTP parser"));
   EXPECT_EQ(sdk->calls.load(), 2);
}

TEST_F(HttpServerTest, AsynchronousWritesNeverCompleteInsideTheCall) {
   auto body = std::make_shared<std::string>(Text(40000));
   std::atomic<int> insideCalls{0};
   // A completion ran inside the call when it ran on the calling thread before the call returned;
   // one posted to another thread may well run before the caller gets back, and that is fine.
   struct Call {
      std::thread::id caller = std::this_thread::get_id();
      std::atomic<bool> inside{true};
      bool RanInside() const { return inside.load() && std::this_thread::get_id() == caller; }
   };
   Ref<ScriptedHandler> handler(new ScriptedHandler([&, body](Request *, Response *r) {
      Ref<Response> response(r);
      auto first = std::make_shared<Call>();
      r->AsyncWrite(body->data(), 0, [&insideCalls, first, body, response](Response *, Exception *) {
         insideCalls += first->RanInside();
         auto second = std::make_shared<Call>();
         response->AsyncWrite(body->data(), static_cast<int32_t>(body->size()),
                              [&insideCalls, second](Response *done, Exception *error) {
                                 insideCalls += second->RanInside();
                                 EXPECT_EQ(error, nullptr);
                                 done->Complete();
                              });
         second->inside = false;
      });
      first->inside = false;
   }));
   handler->On("/preset", [body](Request *, Response *r) {
      r->SetContentLength(static_cast<int64_t>(body->size()));
      Ref<Response> response(r);
      r->AsyncWrite(body->data(), static_cast<int32_t>(body->size()), [response](Response *done, Exception *error) {
         EXPECT_EQ(error, nullptr);
         EXPECT_TRUE(done->IsComplete());
      });
   });
   StartService(handler.GetPtr());
   RawClient client(port);
   client.Send("GET / HTTP/1.1\r\n\r\nGET /preset HTTP/1.1\r\n\r\n");
   Reply chunked, preset;
   ASSERT_TRUE(client.ReadReply(chunked));
   EXPECT_EQ(chunked.headers["Transfer-Encoding"], "chunked");
   EXPECT_TRUE(chunked.body == *body);
   ASSERT_TRUE(client.ReadReply(preset));
   EXPECT_EQ(preset.headers["Content-Length"], "40000");
   EXPECT_TRUE(preset.body == *body);
   EXPECT_EQ(insideCalls.load(), 0);
}

TEST(FindRequestHandlerTest, CutsAtSeparatorsFromTheRight) {
   Ref<RequestHandler> sdk(new ScriptedHandler(nullptr));
   Ref<RequestHandler> root(new ScriptedHandler(nullptr));
   HandlerMap map{{"/sdk", sdk}, {"/", root}};
   struct Case {
      const char *key;
      RequestHandler *found;
   } cases[] = {{"/sdk?wsdl", sdk.GetPtr()}, {"/sdk/", sdk.GetPtr()}, {"/sdk#x", sdk.GetPtr()},
                {"/sdk/a/b", sdk.GetPtr()},  {"/", root.GetPtr()},    {"/other", nullptr},
                {"/a/b/", nullptr},          {"/SDK", nullptr},       {"", nullptr}};
   for (const Case &c : cases) {
      Ref<RequestHandler> out;
      EXPECT_EQ(FindRequestHandler(c.key, map, out), c.found != nullptr) << c.key;
      EXPECT_EQ(out.GetPtr(), c.found) << c.key;
   }
}

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
   Ref<ScriptedHandler> handler(new ScriptedHandler([](Request *q, Response *r) {
      std::string body;
      char buffer[256];
      int32_t n;
      while ((n = q->Read(buffer, sizeof buffer)) > 0) {
         body.append(buffer, n);
      }
      WriteAndComplete(r, dynamic_cast<RequestImpl *>(q)->GetPath() + ":" + body);
   }));
   handler->On("/unread", [](Request *, Response *r) { WriteAndComplete(r, "skipped"); });
   StartService(handler.GetPtr());
   RawClient client(port);
   client.Send("PUT /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyzGET /b HTTP/1.1\r\n\r\nGET /c HTTP/1.1\r\n\r\n");
   for (const char *expected : {"/a:xyz", "/b:", "/c:"}) {
      Reply reply;
      ASSERT_TRUE(client.ReadReply(reply));
      EXPECT_EQ(reply.body, expected);
   }
   // A body the handler left unread would be taken for the next head: the connection closes.
   RawClient unread(port);
   unread.Send("PUT /unread HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyzGET /b HTTP/1.1\r\n\r\n");
   Reply reply;
   ASSERT_TRUE(unread.ReadReply(reply));
   EXPECT_EQ(reply.body, "skipped");
   EXPECT_TRUE(unread.WaitClosed());
}

TEST_F(HttpServerTest, UnsupportedMethodsDrainTheBodyThenAnswer400) {
   Ref<GetOnlyHandler> handler(new GetOnlyHandler(logger.GetPtr()));
   StartService(handler.GetPtr());
   RawClient client(port);
   client.Send("PUT /vm-42 HTTP/1.1\r\nContent-Length: 5000\r\n\r\n" + Text(5000) + "GET / HTTP/1.1\r\n\r\n");
   Reply refused, next;
   ASSERT_TRUE(client.ReadReply(refused));
   EXPECT_EQ(refused.status, 400);
   ASSERT_TRUE(client.ReadReply(next));
   EXPECT_EQ(next.body, "got");
   EXPECT_TRUE(capture.Has(Service::kLogWarning,
                           "UnimplementedRequestHandler: HTTP method PUT not supported for URI "
                           "/vm-42. Request from 127.0.0.1."));

   // The client waits for "100-continue" and sends no body: the answer comes at once.
   RawClient waiting(port);
   waiting.Send("PUT /vm-42 HTTP/1.1\r\nContent-Length: 5000\r\nExpect: 100-continue\r\n\r\n");
   Reply answer;
   ASSERT_TRUE(waiting.ReadReply(answer));
   EXPECT_EQ(answer.status, 400);
   // The body may still come; it must not be read as a request.
   EXPECT_EQ(answer.headers["Connection"], "close");
   EXPECT_TRUE(waiting.WaitClosed());
}

TEST_F(HttpServerTest, CurlReusesConnectionsAndDecodesChunks) {
   Ref<ScriptedHandler> handler(new ScriptedHandler([](Request *, Response *r) { WriteAndComplete(r, Text(40000)); }));
   StartService(handler.GetPtr());
   std::string url = "http://127.0.0.1:" + std::to_string(port);
   std::string two =
      Testing::Command("curl -sv --max-time 30 -o /dev/null -o /dev/null " + url + "/a " + url + "/b").Wait();
   EXPECT_NE(two.find("Re-using existing connection"), std::string::npos) << two;
   std::string old = Testing::Command("curl -sv --max-time 30 -o /dev/null --http1.0 " + url + "/a").Wait();
   EXPECT_NE(old.find("Connection: close"), std::string::npos) << old;
   EXPECT_EQ(old.find("Transfer-Encoding"), std::string::npos) << old;
   std::string raw = Testing::Command("curl -s --max-time 30 --raw " + url + "/a").Wait();
   EXPECT_EQ(raw.substr(0, 6), "37C8\r\n");
   std::string decoded = Testing::Command("curl -s --max-time 30 " + url + "/a").Wait();
   EXPECT_TRUE(decoded == Text(40000)) << decoded.size();
}

TEST_F(HttpServerTest, StartStopAndTheAcceptLoop) {
   System::GetSystemFactory()->CreateTCPServerSocket(&socket);
   port = Testing::ListenOnLoopback(socket.GetPtr());
   service = new HttpSvcImpl(socket.GetPtr(), logger.GetPtr(), GetDefaultSecurityHeaders(), config.GetPtr());
   try {
      service->Start();
      FAIL();
   } catch (const Exception &e) {
      EXPECT_EQ(e.GetMessage(), "No RequestHandler has been set");
   }
   Ref<ScriptedHandler> handler(new ScriptedHandler([](Request *, Response *r) { WriteAndComplete(r, "x"); }));
   service->RegisterRequestHandler("/only", handler.GetPtr());
   service->Start();
   service->Start();
   EXPECT_TRUE(capture.Has(Service::kLogInfo, "Request to start ignored, already started"));
   EXPECT_THROW(service->SetDefaultRequestHandler(handler.GetPtr()), AlreadyInitializedException);
   // No handler at all for the path: 404.
   EXPECT_EQ(Exchange("GET /else HTTP/1.1\r\n\r\n").status, 404);
   EXPECT_EQ(Exchange("GET /only HTTP/1.1\r\n\r\n").body, "x");
   EXPECT_NE(service->ToString().find(", _opState=started }"), std::string::npos) << service->ToString();
   EXPECT_EQ(service->Stop(), HttpSvc::kStopped);
   EXPECT_TRUE(
      env.WaitFor([&] { return capture.Has(Service::kLogInfo, "Socket closed, not issuing another Accept"); }));
   try {
      service->Start();
      FAIL();
   } catch (const Exception &e) {
      EXPECT_EQ(e.GetMessage(), "ServerSocket not set");
   }
}

// A listening socket whose accepts the test completes by hand.
class ScriptedServerSocket : public System::ServerSocket, public ObjectImpl {
public:
   void Accept(Ref<System::Stream> &) override { throw NotSupportedException(); }
   void AsyncAccept(const AcceptCompletion &done) override {
      std::lock_guard<std::mutex> lock(mutex);
      pending.push_back(done);
   }
   void Close() override {}
   std::mutex mutex;
   std::vector<AcceptCompletion> pending;
};

TEST_F(HttpServerTest, AnAcceptErrorRetriesAfterTheDelay) {
   Ref<ScriptedServerSocket> scripted(new ScriptedServerSocket());
   root->SetString("brask/http/delayAcceptHttpConnSec", "5");
   service = new HttpSvcImpl(scripted.GetPtr(), logger.GetPtr(), GetDefaultSecurityHeaders(), config.GetPtr());
   Ref<ScriptedHandler> handler(new ScriptedHandler([](Request *, Response *) {}));
   service->SetDefaultRequestHandler(handler.GetPtr());
   service->Start();
   ASSERT_EQ(scripted->pending.size(), 1u);
   int scheduled = env.ScheduledCount();
   IOException failure("Too many open files");
   scripted->pending[0](scripted.GetPtr(), &failure, nullptr);
   bool logged = false;
   for (const auto &record : capture.Records()) {
      logged |= record.level == Service::kLogError && record.text.rfind("accept failure ", 0) == 0 &&
                record.text.find("Too many open files") != std::string::npos &&
                EndsWith(record.text, " on stream (null)");
   }
   EXPECT_TRUE(logged);
   // Nothing is accepted again until the scheduled retry runs.
   EXPECT_EQ(scripted->pending.size(), 1u);
   EXPECT_EQ(env.ScheduledCount(), scheduled + 1);
   ASSERT_TRUE(env.RunPendingTask());
   EXPECT_EQ(scripted->pending.size(), 2u);
   service->Stop();
   scripted->pending[1](scripted.GetPtr(), nullptr, nullptr);
   EXPECT_TRUE(capture.Has(Service::kLogInfo, "Socket closed, not issuing another Accept"));
   EXPECT_EQ(scripted->pending.size(), 2u);
}

// The listener's own failure, as a flood that holds every descriptor makes it (EMFILE): the service
// says so, names the stream of the failed accept, waits the delay and then serves the client that
// waited meanwhile.
TEST_F(HttpServerTest, AnAcceptThatRanOutOfDescriptorsIsRetriedAndTheWaitingClientServed) {
   Ref<System::TCPServerSocketAsio> listener(new System::TCPServerSocketAsio());
   Ref<System::Testing::AcceptFailingResolver> resolver(new System::Testing::AcceptFailingResolver(0, 2));
   static_cast<System::GenericServerSocket &>(*listener).BindAndListen(resolver.GetPtr());
   socket = listener;
   Ref<System::TCPBindingInfo> binding;
   socket->GetBindingInfo(binding);
   ASSERT_TRUE(binding);
   port = binding->GetPort();
   service = new HttpSvcImpl(socket.GetPtr(), logger.GetPtr(), GetDefaultSecurityHeaders(), config.GetPtr());
   Ref<ScriptedHandler> handler(new ScriptedHandler([](Request *, Response *r) { WriteAndComplete(r, "x"); }));
   service->SetDefaultRequestHandler(handler.GetPtr());
   RawClient client(port);
   client.Send("GET /a HTTP/1.1\r\n\r\n");
   const int scheduled = env.ScheduledCount();
   service->Start();
   const auto logged = [&] {
      int lines = 0;
      for (const auto &record : capture.Records()) {
         lines += record.level == Service::kLogError && record.text.rfind("accept failure ", 0) == 0 &&
                  record.text.find("Too many open files") != std::string::npos &&
                  record.text.find(" on stream <io_obj ") != std::string::npos;
      }
      return lines;
   };
   for (int failure = 1; failure <= 2; ++failure) {
      // The retry is scheduled before the failure is said: both are waited for.
      ASSERT_TRUE(env.WaitFor([&] { return env.ScheduledCount() == scheduled + failure && logged() == failure; }))
         << failure << ": " << env.ScheduledCount() - scheduled << " scheduled, " << logged() << " said";
      ASSERT_TRUE(env.RunPendingTask()) << failure;
   }
   RawClient::Reply reply;
   ASSERT_TRUE(client.ReadReply(reply));
   EXPECT_EQ(reply.status, 200);
   EXPECT_EQ(reply.body, "x");
}

// The accepted connections of the port that are open on this side: the system's table of TCP
// sockets, those whose own end is the port, established or closed by the peer only.
// The connected server-side sockets on the port that this process holds. The table lists every
// socket of the network namespace, the other test processes' too, so only this process's own
// (by the inodes of its descriptors) count.
size_t ServerSockets(int port) {
   std::set<std::string> own;
   for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
      if (!error && target.rfind("socket:[", 0) == 0) {
         own.insert(target.substr(8, target.size() - 9));
      }
   }
   // The table is read in several reads while other processes' sockets come and go, so a line
   // may come twice: each socket is counted once, by its inode.
   std::ifstream table("/proc/self/net/tcp");
   std::string line;
   std::getline(table, line);
   std::set<std::string> counted;
   while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const size_t colon = local.find(':');
      if (colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port &&
          (state == "01" || state == "08") && own.count(inode) != 0) {
         counted.insert(inode);
      }
   }
   return counted.size();
}

// How long an accepted connection keeps its place whatever comes.
constexpr int64_t kYoungMicros = 5 * 1000000LL;

// Strangers that connect and send nothing, half a request head or half a body, or that stay
// after their answer, never keep a newcomer out nor hold more descriptors than the bound: at the
// bound the connection that waited longest for its client is closed to make room, and one whose
// request is being answered keeps its place.
TEST_F(HttpServerTest, ConnectionsWaitingForTheirClientsMakeRoomForNewcomersAtTheBound) {
   constexpr int kBound = 12;
   constexpr int kAnswering = 2;
   std::mutex heldLock;
   std::vector<std::pair<Ref<Request>, Ref<Response>>> held;
   Ref<ScriptedHandler> handler(new ScriptedHandler([](Request *, Response *r) { WriteAndComplete(r, "ok"); }));
   handler->On("/held", [&](Request *q, Response *r) {
      std::lock_guard<std::mutex> hold(heldLock);
      held.emplace_back(q, r);
   });
   // Reads the body to its end before it answers, as the SOAP service does.
   auto body = std::make_shared<std::array<char, 64>>();
   std::function<void(Request *, Response *)> readAll = [&, body](Request *q, Response *r) {
      Ref<Response> response(r);
      q->AsyncRead(body->data(), static_cast<int64_t>(body->size()),
                   [&, response](Request *request, Exception *error, int64_t count) {
                      if (error != nullptr || count == 0) {
                         WriteAndComplete(response.GetPtr(), "read");
                         return;
                      }
                      readAll(request, response.GetPtr());
                   });
   };
   handler->On("/upload", [&](Request *q, Response *r) { readAll(q, r); });
   root->SetString("brask/http/maxConnections", std::to_string(kBound));
   // Places are taken only once they are a few seconds old: the clock moves that far for each
   // newcomer, and the strangers' time-out lies beyond all of it.
   root->SetString("brask/http/readTimeoutMs", "3600000");
   UseSimulatedClock();
   StartService(handler.GetPtr());
   AcceptSilentConnectionsAtOnce();

   std::vector<std::unique_ptr<RawClient>> answering;
   for (int i = 0; i < kAnswering; ++i) {
      answering.push_back(std::make_unique<RawClient>(port));
      answering.back()->Send("GET /held HTTP/1.1\r\n\r\n");
   }
   ASSERT_TRUE(env.WaitFor([&] {
      std::lock_guard<std::mutex> hold(heldLock);
      return held.size() == kAnswering;
   }));
   const std::string halves[] = {
      "", "POST /upload HTTP/1.1\r\nContent-Le", "POST /upload HTTP/1.1\r\nContent-Length: 1000\r\n\r\nhalf a bo",
      "GET / HTTP/1.1\r\n\r\n",  // answered, then kept open and silent
   };
   std::vector<std::unique_ptr<RawClient>> strangers;
   constexpr int kStrangers = 5 * kBound;
   for (int i = 0; i < kStrangers; ++i) {
      clock.Advance(kYoungMicros);
      strangers.push_back(std::make_unique<RawClient>(port));
      const std::string &sent = halves[i % std::size(halves)];
      strangers.back()->Send(sent);
      if (sent.rfind("GET", 0) == 0) {
         Reply reply;
         ASSERT_TRUE(strangers.back()->ReadReply(reply)) << i;
      }
      const int seated = kAnswering + i + 1;
      // Each waits for its client before the next comes, so that the order is known.
      ASSERT_TRUE(env.WaitFor([&] {
         return service->GetWaitingConnections() == static_cast<size_t>(std::min(i + 1, kBound - kAnswering));
      })) << i;
      if (seated <= kBound) {
         ASSERT_TRUE(env.WaitFor([&] { return ServerSockets(port) == static_cast<size_t>(seated); }))
            << i << ": " << ServerSockets(port) << " sockets, " << service->GetOpenConnections() << " open, "
            << service->GetWaitingConnections() << " waiting";
      } else {
         // The oldest stranger still open made room, whatever it had sent.
         ASSERT_TRUE(strangers[seated - kBound - 1]->WaitClosed()) << i;
      }
      EXPECT_LE(ServerSockets(port), static_cast<size_t>(kBound) + 1) << i;
   }
   // A whole request on a new connection is answered, and the answering ones were never closed.
   Reply fresh = Exchange("GET / HTTP/1.1\r\n\r\n");
   EXPECT_EQ(fresh.status, 200);
   EXPECT_EQ(fresh.body, "ok");
   EXPECT_TRUE(env.WaitFor([&] { return ServerSockets(port) <= static_cast<size_t>(kBound); }));
   {
      std::lock_guard<std::mutex> hold(heldLock);
      for (auto &[request, response] : held) {
         WriteAndComplete(response.GetPtr(), "held");
      }
      held.clear();
   }
   for (const auto &client : answering) {
      Reply reply;
      ASSERT_TRUE(client->ReadReply(reply));
      EXPECT_EQ(reply.body, "held");
   }
   strangers.clear();
   answering.clear();
   readAll = nullptr;
}

// Connections whose requests are all being answered keep their places: a newcomer at the bound
// waits in line, and a whole request takes the place of the first answer that ends.
TEST_F(HttpServerTest, ANewcomerFindingOnlyAnsweringConnectionsAtTheBoundWaitsForAnAnswerToEnd) {
   constexpr int kBound = 3;
   std::mutex heldLock;
   std::vector<Ref<Response>> held;
   Ref<ScriptedHandler> handler(new ScriptedHandler([&](Request *, Response *r) {
      std::lock_guard<std::mutex> hold(heldLock);
      held.emplace_back(r);
   }));
   handler->On("/quick", [](Request *, Response *r) { WriteAndComplete(r, "quick"); });
   root->SetString("brask/http/maxConnections", std::to_string(kBound));
   StartService(handler.GetPtr());
   std::vector<std::unique_ptr<RawClient>> answering;
   for (int i = 0; i < kBound; ++i) {
      answering.push_back(std::make_unique<RawClient>(port));
      answering.back()->Send("GET /held HTTP/1.1\r\nConnection: close\r\n\r\n");
   }
   ASSERT_TRUE(env.WaitFor([&] {
      std::lock_guard<std::mutex> hold(heldLock);
      return held.size() == kBound;
   }));
   // Whole or in part, its request finds no place: it waits, unanswered.
   RawClient whole(port);
   whole.Send("GET /quick HTTP/1.1\r\n\r\n");
   auto part = std::make_unique<RawClient>(port);
   part->Send("GET /qu");
   ASSERT_TRUE(Eventually([&] { return service->GetConnectionsInLine() == 2; }));
   EXPECT_EQ(service->GetOpenConnections(), static_cast<size_t>(kBound));
   pollfd nothing{whole.Fd(), POLLIN, 0};
   EXPECT_EQ(::poll(&nothing, 1, 0), 0);
   {
      std::lock_guard<std::mutex> hold(heldLock);
      WriteAndComplete(held.front().GetPtr(), "held");
   }
   Reply quick;
   ASSERT_TRUE(whole.ReadReply(quick));
   EXPECT_EQ(quick.body, "quick");
   EXPECT_EQ(service->GetConnectionsInLine(), 1u);
   // The other's client leaves: it is gone from the line at once.
   part.reset();
   EXPECT_TRUE(Eventually([&] { return service->GetConnectionsInLine() == 0; }));
   {
      std::lock_guard<std::mutex> hold(heldLock);
      for (size_t i = 1; i < held.size(); ++i) {
         WriteAndComplete(held[i].GetPtr(), "held");
      }
      held.clear();
   }
   for (const auto &client : answering) {
      Reply reply;
      EXPECT_TRUE(client->ReadReply(reply));
      EXPECT_EQ(reply.body, "held");
   }
}

// Strangers that come back as soon as they are closed, each from an address of its own and each
// with what it sends: nothing, part of a request line, a head or a body. Each connection waits for
// its close, so they hold at most one connection each at a time.
class RenewingStrangers {
public:
   // perForm[k]: how many send the k-th of the forms below.
   RenewingStrangers(int port, std::vector<int> perForm) {
      int index = 0;
      for (size_t form = 0; form < perForm.size(); ++form) {
         for (int n = 0; n < perForm[form]; ++n, ++index) {
            _threads.emplace_back([this, port, index, form] { Run(port, index, form); });
         }
      }
   }
   ~RenewingStrangers() {
      _stop = true;
      for (auto &thread : _threads) {
         thread.join();
      }
   }
   int64_t Closed() const { return _closed.load(); }

private:
   void Run(int port, int index, size_t form) {
      static const char *const kSent[] = {
         "",
         "POST /ravik HTT",
         "POST /ravik HTTP/1.1\r\nHost: host-17.example\r\n",
         "POST /ravik HTTP/1.1\r\nContent-Length: 4000\r\n\r\n<?xml version=\"1.0\"?>",
         // Heads that are refused as soon as they are read, and so are no whole requests.
         "POST /ravik HTTP/1.1\r\nContent-Length : 4000\r\n\r\n<?xml version=\"1.0\"?>",
         "POST /ravik HTTP/1.1\r\nTransfer-Encoding : chunked\r\n\r\nfa0\r\n<?xml version=\"1.0\"?>",
      };
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(0x7f000002 + static_cast<uint32_t>(index));
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<uint16_t>(port));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      while (!_stop) {
         const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from), 0);
         if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0) {
            const std::string sent = kSent[form];
            if (!sent.empty()) {
               (void)::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL);
            }
            // Until the port closes it, or the test ends.
            for (;;) {
               pollfd wait{fd, POLLIN, 0};
               if (::poll(&wait, 1, 20) > 0) {
                  char byte;
                  if (::recv(fd, &byte, 1, 0) <= 0) {
                     ++_closed;
                     break;
                  }
               } else if (_stop) {
                  break;
               }
            }
         }
         ::close(fd);
      }
   }

   std::atomic<bool> _stop{false};
   std::atomic<int64_t> _closed{0};
   std::vector<std::thread> _threads;
};

// Strangers who come back as soon as they are closed find the places of the bound young: they are
// closed at once, before anything is read, and close no one; the lines about them are summed up.
TEST_F(HttpServerTest, StrangersRenewedAtOnceCloseNoYoungPlaceAndAreSummedUp) {
   constexpr int kBound = 6;
   Ref<ScriptedHandler> handler(new ScriptedHandler([](Request *, Response *r) { WriteAndComplete(r, "ok"); }));
   root->SetString("brask/http/maxConnections", std::to_string(kBound));
   root->SetString("brask/http/readTimeoutMs", "3600000");
   UseSimulatedClock();
   StartService(handler.GetPtr());
   AcceptSilentConnectionsAtOnce();
   // The places, all taken by silent strangers, and all young.
   std::vector<std::unique_ptr<RawClient>> seated;
   for (int i = 0; i < kBound; ++i) {
      seated.push_back(std::make_unique<RawClient>(port));
      seated.back()->Send(i % 2 == 0 ? "" : "GET / HT");
      ASSERT_TRUE(env.WaitFor([&] { return service->GetWaitingConnections() == static_cast<size_t>(i + 1); }));
   }
   capture.Clear();
   constexpr int64_t kRenewals = 2000;
   {
      // More that stall in a line or a head than there are places, fewer that stall in a body than
      // may wait for the rest of theirs.
      RenewingStrangers strangers(port, {2, 6, 6, 4});
      {
         // Heads that are refused as soon as they are read are no whole requests either.
         RenewingStrangers refusedOnceRead(port, {0, 0, 0, 0, 2, 2});
         ASSERT_TRUE(
            env.WaitFor([&] { return strangers.Closed() >= kRenewals && refusedOnceRead.Closed() >= kRenewals; }));
      }
      // However fast they come back, they closed no place that is young.
      EXPECT_EQ(service->GetOpenConnections(), static_cast<size_t>(kBound));
      for (const auto &client : seated) {
         pollfd wait{client->Fd(), POLLIN, 0};
         EXPECT_EQ(::poll(&wait, 1, 0), 0) << "a young place was taken";
      }
      // Once they are old, each place is taken once, and the newcomers in them are young again.
      clock.Advance(kYoungMicros);
      for (const auto &client : seated) {
         EXPECT_TRUE(client->WaitClosed());
      }
      const int64_t before = strangers.Closed();
      ASSERT_TRUE(env.WaitFor([&] { return strangers.Closed() >= before + kRenewals; }));
      // (Fewer at times: those whose head is whole are answered and closed, and come back.)
      EXPECT_LE(service->GetOpenConnections(), static_cast<size_t>(kBound));
      // A whole request on a new connection is answered promptly among them, every time, while
      // every place is young and however many come: sent at once, or a moment after the
      // connection was made (a client's first write races its connect), or its head first and
      // its body a moment later, as clients write them.
      const std::string head = "POST / HTTP/1.1\r\nContent-Length: 5\r\nConnection: close\r\n\r\n";
      for (const auto delay :
           {std::chrono::milliseconds(0), std::chrono::milliseconds(2), std::chrono::milliseconds(50)}) {
         for (const bool split : {false, true}) {
            for (const std::string &request : {std::string("GET / HTTP/1.1\r\n\r\n"), head + "login"}) {
               for (int i = 0; i < 2 * kBound; ++i) {
                  const auto start = std::chrono::steady_clock::now();
                  RawClient client(port);
                  const size_t first = split && request.size() > head.size() ? head.size() : request.size();
                  if (!split) {
                     std::this_thread::sleep_for(delay);
                  }
                  client.Send(request.substr(0, first));
                  if (first < request.size()) {
                     std::this_thread::sleep_for(delay);
                     client.Send(request.substr(first));
                  }
                  Reply reply;
                  ASSERT_TRUE(client.ReadReply(reply))
                     << request << " " << delay.count() << " ms" << (split ? " split" : "") << ", " << i;
                  EXPECT_EQ(reply.body, "ok");
                  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
               }
            }
         }
      }
      // One summary at most per report interval, not one or two for each of 4,000 closes, and
      // never a backtrace. (What the strangers' own leaving at the end says is theirs.)
      std::vector<std::string> lines;
      for (const auto &record : capture.Records()) {
         if (record.logger.find("HTTPService") != std::string::npos && record.level < Service::kLogTrivia) {
            lines.push_back(record.text);
         }
      }
      EXPECT_LE(lines.size(), 2u) << (lines.empty() ? "" : lines.back());
      for (const auto &text : lines) {
         EXPECT_EQ(text.find('\n'), std::string::npos) << text;
      }
   }
}

// Anyone can connect and send nothing until the stream's read time-out closes the connection: that
// line goes through the program's gate like the server's own lines about strangers.
TEST_F(HttpServerTest, ConnectionsThatNeverSendARequestAreSummedThroughTheGate) {
   // As the program sums them: the first of each kind said, the rest counted by address.
   std::mutex mutex;
   std::set<StrangerLine> said;
   std::map<std::string, size_t> counted;  // of the time-outs
   SetStrangerLineGate([&](StrangerLine kind, const std::string &address) {
      std::lock_guard<std::mutex> hold(mutex);
      if (said.insert(kind).second) {
         return true;
      }
      if (kind == StrangerLine::kTimedOut) {
         ++counted[address];
      }
      return false;
   });
   struct Reset {
      ~Reset() { SetStrangerLineGate(nullptr); }
   } reset;
   Ref<ScriptedHandler> handler(new ScriptedHandler([](Request *, Response *r) { WriteAndComplete(r, "ok"); }));
   // One tick of the stream ticker ends each; the ticks are driven here, not waited for.
   root->SetString("brask/http/readTimeoutMs", "1");
   UseSimulatedClock();
   StartService(handler.GetPtr());
   AcceptSilentConnectionsAtOnce();
   const auto timeoutLines = [&] {
      size_t n = 0;
      for (const auto &record : capture.Records()) {
         n += record.level <= Service::kLogInfo &&
              record.text.find("Read timeout after approximately 5000ms. Closing stream") != std::string::npos;
      }
      return n;
   };
   constexpr size_t kConnections = 1000;
   constexpr size_t kAtOnce = 50;
   for (size_t done = 0; done < kConnections; done += kAtOnce) {
      std::vector<std::unique_ptr<RawClient>> silent;
      for (size_t i = 0; i < kAtOnce; ++i) {
         silent.push_back(std::make_unique<RawClient>(port));
      }
      ASSERT_TRUE(env.WaitFor([&] {
         System::TimeoutTicker::GetInstance()->Tick();
         return std::all_of(silent.begin(), silent.end(), [](const std::unique_ptr<RawClient> &client) {
            pollfd wait{client->Fd(), POLLIN, 0};
            return ::poll(&wait, 1, 0) == 1;
         });
      })) << done;
      if (done == 0) {
         EXPECT_EQ(timeoutLines(), 1u);
      }
   }
   EXPECT_EQ(timeoutLines(), 1u);
   size_t lines = 0;
   for (const auto &record : capture.Records()) {
      lines += record.level <= Service::kLogInfo && record.logger != "TestPool";
   }
   // The service's start, the time-out and the failed read of the first connection.
   EXPECT_LE(lines, 10u);
   std::lock_guard<std::mutex> hold(mutex);
   EXPECT_EQ(counted, (std::map<std::string, size_t>{{"127.0.0.1", kConnections - 1}}));
}

// A client that leaves half-way through its request while its connection waits in line (every
// place is being answered) is closed at once, and nothing of it wakes afterwards: no wait starts
// again without new bytes.
TEST_F(HttpServerTest, AClientThatLeavesMidRequestIsClosedAtOnceAndCostsNothingAfter) {
   constexpr int kBound = 4;
   std::mutex heldLock;
   std::vector<Ref<Response>> held;
   Ref<ScriptedHandler> handler(new ScriptedHandler([&](Request *, Response *r) {
      std::lock_guard<std::mutex> hold(heldLock);
      held.emplace_back(r);
   }));
   root->SetString("brask/http/maxConnections", std::to_string(kBound));
   StartService(handler.GetPtr());
   AcceptSilentConnectionsAtOnce();
   std::vector<std::unique_ptr<RawClient>> answering;
   for (int i = 0; i < kBound; ++i) {
      answering.push_back(std::make_unique<RawClient>(port));
      answering.back()->Send("GET /held HTTP/1.1\r\n\r\n");
   }
   ASSERT_TRUE(env.WaitFor([&] {
      std::lock_guard<std::mutex> hold(heldLock);
      return held.size() == kBound;
   }));
   const size_t baseline = OpenDescriptors();
   const std::string halves[] = {"", "POST /x HT", "POST /x HTTP/1.1\r\nContent-Length: 1000\r\n\r\nhalf a bo"};
   for (const bool reset : {false, true}) {
      for (const std::string &half : halves) {
         const std::string what = "'" + half.substr(0, 12) + "'" + (reset ? " reset" : " closed");
         auto client = std::make_unique<RawClient>(port);
         client->Send(half);
         ASSERT_TRUE(Eventually([&] { return service->GetConnectionsInLine() == 1; })) << what;
         if (reset) {
            ResetOnClose(client->Fd());
         }
         const auto left = std::chrono::steady_clock::now();
         client.reset();
         ASSERT_TRUE(Eventually([&] { return OpenDescriptors() == baseline; })) << what;
         EXPECT_LT(std::chrono::steady_clock::now() - left, std::chrono::milliseconds(100)) << what;
      }
   }
   // A thousand more, closed or reset as soon as they have sent, in line or still being looked at.
   for (int i = 0; i < 1000; ++i) {
      RawClient client(port);
      client.Send(halves[i % std::size(halves)]);
      if (i % 2 == 1) {
         ResetOnClose(client.Fd());
      }
   }
   ASSERT_TRUE(Eventually([&] { return OpenDescriptors() == baseline && service->GetConnectionsInLine() == 0; }))
      << OpenDescriptors() - baseline << " descriptors left, " << service->GetConnectionsInLine() << " in line";
   // The process is idle: a second of it takes less than a tenth of a second of CPU.
   const int64_t before = CpuTicks();
   std::this_thread::sleep_for(std::chrono::seconds(1));
   EXPECT_LT(CpuTicks() - before, ::sysconf(_SC_CLK_TCK) / 10);
   {
      std::lock_guard<std::mutex> hold(heldLock);
      for (auto &response : held) {
         WriteAndComplete(response.GetPtr(), "held");
      }
      held.clear();
   }
   for (const auto &client : answering) {
      Reply reply;
      EXPECT_TRUE(client->ReadReply(reply));
      EXPECT_EQ(reply.body, "held");
   }
}

// Callers that keep their next request queued on each place keep every place answering; a whole
// request that comes meanwhile waits for the next answer to end and takes that place.
TEST_F(HttpServerTest, AWholeRequestGetsThePlaceOfTheNextAnswerWhileEveryPlaceAnswersPipelinedRequests) {
   constexpr int kBound = 6;
   later = std::make_unique<LaterResponder>(std::chrono::milliseconds(5));
   Ref<ScriptedHandler> handler(new ScriptedHandler(
      [this](Request *q, Response *r) { later->Answer(r, dynamic_cast<RequestImpl *>(q)->GetPath()); }));
   root->SetString("brask/http/maxConnections", std::to_string(kBound));
   StartService(handler.GetPtr());
   std::atomic<bool> stop{false};
   std::atomic<int64_t> answered{0};
   std::vector<std::thread> callers;
   for (int i = 0; i < kBound; ++i) {
      callers.emplace_back([&] {
         const std::string request = "GET /work HTTP/1.1\r\n\r\n";
         // A caller whose connection was closed after an answer comes back with a new one.
         while (!stop) {
            RawClient client(port);
            const std::string two = request + request;
            (void)::send(client.Fd(), two.data(), two.size(), MSG_NOSIGNAL);
            Reply reply;
            while (!stop && client.ReadReply(reply)) {
               ++answered;
               (void)::send(client.Fd(), request.data(), request.size(), MSG_NOSIGNAL);
            }
         }
      });
   }
   ASSERT_TRUE(Eventually([&] { return answered.load() >= 20 * kBound; }));
   int logins = 0;
   for (int i = 0; i < 10; ++i) {
      const auto start = std::chrono::steady_clock::now();
      RawClient login(port);
      login.Send("POST /login HTTP/1.1\r\nContent-Length: 5\r\n\r\nlogin");
      Reply reply;
      const bool read = login.ReadReply(reply);
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_TRUE(read) << i;
      EXPECT_LT(took, std::chrono::seconds(1)) << i;
      logins += read && reply.body == "/login" && took < std::chrono::seconds(1);
   }
   EXPECT_EQ(logins, 10);
   const int64_t before = answered.load();
   // The callers were served on all the while.
   EXPECT_TRUE(Eventually([&] { return answered.load() >= before + 10 * kBound; }));
   stop = true;
   for (auto &caller : callers) {
      caller.join();
   }
}

// Strangers that connect and say nothing, a thousand a second in all, make room among themselves:
// a client whose body follows its head a moment later keeps its turn and is answered.
TEST_F(HttpServerTest, AHeadWhoseBodyFollowsKeepsItsTurnBesideSilentConnects) {
   constexpr int kBound = 6;
   Ref<ScriptedHandler> handler(new ScriptedHandler([](Request *, Response *r) { WriteAndComplete(r, "ok"); }));
   root->SetString("brask/http/maxConnections", std::to_string(kBound));
   StartService(handler.GetPtr());
   AcceptSilentConnectionsAtOnce();
   std::atomic<bool> stop{false};
   std::vector<std::thread> silent;
   for (int t = 0; t < 4; ++t) {
      silent.emplace_back([&] {
         sockaddr_in to{};
         to.sin_family = AF_INET;
         to.sin_port = htons(static_cast<uint16_t>(port));
         to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         // Each is kept until the port closes it.
         std::vector<int> open;
         while (!stop) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            (void)::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to);
            open.push_back(fd);
            std::vector<pollfd> ends;
            for (const int each : open) {
               ends.push_back({each, POLLIN, 0});
            }
            (void)::poll(ends.data(), ends.size(), 0);
            open.clear();
            for (const pollfd &end : ends) {
               if (end.revents != 0) {
                  ::close(end.fd);
               } else {
                  open.push_back(end.fd);
               }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
         }
         for (const int fd : open) {
            ::close(fd);
         }
      });
   }
   ASSERT_TRUE(Eventually([&] { return service->GetOpenConnections() == kBound; }));
   int answered = 0;
   for (int i = 0; i < 10; ++i) {
      RawClient client(port);
      client.Send("POST /login HTTP/1.1\r\nContent-Length: 5\r\n\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const std::string body = "login";
      (void)::send(client.Fd(), body.data(), body.size(), MSG_NOSIGNAL);
      Reply reply;
      const bool read = client.ReadReply(reply);
      EXPECT_TRUE(read) << i;
      answered += read && reply.body == "ok";
   }
   EXPECT_EQ(answered, 10);
   stop = true;
   for (auto &thread : silent) {
      thread.join();
   }
}

// A client that connects and writes its request a moment later (it first looks at who listens, say)
// is no silent stranger: among silent strangers that come back as soon as they are closed, and
// more of them than may wait in line, its connection is not closed before it writes, and its
// request is answered.
TEST_F(HttpServerTest, AClientThatWritesAMomentAfterItsConnectIsNotClosedAmongSilentStrangers) {
   constexpr int kBound = 2;
   Ref<ScriptedHandler> handler(new ScriptedHandler([](Request *, Response *r) { WriteAndComplete(r, "ok"); }));
   root->SetString("brask/http/maxConnections", std::to_string(kBound));
   root->SetString("brask/http/readTimeoutMs", "3600000");
   StartService(handler.GetPtr());
   // Every place waits for the rest of a stranger's head, and is young.
   std::vector<std::unique_ptr<RawClient>> seated;
   for (int i = 0; i < kBound; ++i) {
      seated.push_back(std::make_unique<RawClient>(port));
      seated.back()->Send("POST /upload HTTP/1.1\r\nContent-Le");
      ASSERT_TRUE(env.WaitFor([&] { return service->GetWaitingConnections() == static_cast<size_t>(i + 1); }));
   }
   RawClient client(port);
   // Three times as many silent strangers as may wait in line (eight at this bound).
   std::vector<std::unique_ptr<RawClient>> silent;
   for (int i = 0; i < 24; ++i) {
      silent.push_back(std::make_unique<RawClient>(port));
   }
   pollfd wait{client.Fd(), POLLIN, 0};
   EXPECT_EQ(::poll(&wait, 1, 500), 0) << "the client was closed before it wrote";
   EXPECT_EQ(service->GetConnectionsInLine(), 0u);
   client.Send("GET / HTTP/1.1\r\n\r\n");
   Reply reply;
   ASSERT_TRUE(client.ReadReply(reply));
   EXPECT_EQ(reply.status, 200);
   EXPECT_EQ(reply.body, "ok");
}

// Lands a client's bytes at the server while the server counts what its side of that client's
// connection holds (the program's ioctl, FIONREAD), once: bytes that come in the moment between the
// server's look at a request and its count of it.
class BytesLandingAtTheCount {
public:
   BytesLandingAtTheCount(const RawClient &client, std::string bytes) {
      sockaddr_in own{};
      socklen_t length = sizeof own;
      EXPECT_EQ(::getsockname(client.Fd(), reinterpret_cast<sockaddr *>(&own), &length), 0);
      _clientFd = client.Fd();
      _clientPort = ntohs(own.sin_port);
      _bytes = std::move(bytes);
      _armed = true;
      System::SetNextIoctlForTest(&Ioctl);
   }
   ~BytesLandingAtTheCount() { System::SetNextIoctlForTest(nullptr); }
   bool Landed() const { return !_armed; }

private:
   static int Count(int fd) {
      int queued = 0;
      return ::syscall(SYS_ioctl, fd, FIONREAD, &queued) == 0 ? queued : -1;
   }
   static int Ioctl(int fd, unsigned long request, void *argument) {
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      if (request == FIONREAD && _armed && ::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) == 0 &&
          peer.sin_family == AF_INET && ntohs(peer.sin_port) == _clientPort && _armed.exchange(false)) {
         const int before = Count(fd);
         EXPECT_EQ(::send(_clientFd, _bytes.data(), _bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(_bytes.size()));
         EXPECT_TRUE(Eventually([&] { return Count(fd) >= before + static_cast<int>(_bytes.size()); }));
      }
      return static_cast<int>(::syscall(SYS_ioctl, fd, request, argument));
   }
   static inline std::atomic<bool> _armed{false};
   static inline std::atomic<int> _clientFd{-1};
   static inline std::atomic<uint16_t> _clientPort{0};
   static inline std::string _bytes;
};

// A client writes its head and its body one after the other; the body may come while the server
// looks at the head. Counted among what the server had looked at, it would end the wait for the
// body with nothing new, and the client would be closed with its request whole.
TEST_F(HttpServerTest, ABodyThatComesWhileItsHeadIsLookedAtIsTakenForNewBytes) {
   Ref<ScriptedHandler> handler(new ScriptedHandler([](Request *, Response *r) { WriteAndComplete(r, "ok"); }));
   root->SetString("brask/http/maxConnections", "1");
   root->SetString("brask/http/readTimeoutMs", "3600000");
   StartService(handler.GetPtr());
   // The one place waits for the rest of a stranger's head, and is young: the newcomer waits in line.
   RawClient seated(port);
   seated.Send("POST /upload HTTP/1.1\r\nContent-Le");
   ASSERT_TRUE(env.WaitFor([&] { return service->GetWaitingConnections() == 1; }));
   RawClient client(port);
   Reply reply;
   {
      BytesLandingAtTheCount landing(client, "login");
      client.Send("POST /login HTTP/1.1\r\nContent-Length: 5\r\n\r\n");
      ASSERT_TRUE(client.ReadReply(reply)) << "its whole request unanswered";
      EXPECT_TRUE(landing.Landed());
   }
   EXPECT_EQ(reply.status, 200);
   EXPECT_EQ(reply.body, "ok");
}

}  // namespace
}  // namespace Brask::Http
