// The user agent, client requests and responses against scripted servers on 127.0.0.1 and the
// openssl command's server, and the proxy tunnel against a scripted proxy.

#include "tamsk/lib/brask/http/userAgent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <gtest/gtest.h>

#include "tamsk/lib/brask/http/httpClientTestSupport.h"
#include "tamsk/lib/brask/http/httpTestSupport.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/ssl/sslTestSupport.h"
#include "tamsk/lib/brask/system/clock.h"

namespace Brask {
namespace Http {
namespace {

using Testing::Eventually;
using Testing::Peer;
using Testing::ScriptedServer;

// The 7-byte buffer makes Read stop in the middle of header lines and of the body, so the text
// comes out right only if Read resumes where it left off. -1 marks the end.
std::string Serialize(ClientRequest *request) {
   std::string out;
   char buffer[7];
   int32_t n;
   while ((n = request->Read(buffer, sizeof buffer)) != -1) {
      out.append(buffer, n);
   }
   return out;
}

// User-Agent comes first, then the set headers by byte value, which puts capitals before small
// letters: "A", "Host", "b", "host".
TEST(ClientRequestTest, HeadInByteOrderWithLengthOnlyForABody) {
   Ref<ClientRequest> request;
   CreateClientRequest(kMethodGet, "/folder?x=1", request);
   request->SetHeader("b", "2");
   request->SetHeader("A", "1");
   request->SetHeader("Host", "host-17.example");
   // Names that differ in case are separate headers, so both "Host" and "host" are expected below.
   request->SetHeader("host", "lower");
   EXPECT_EQ(Serialize(request.GetPtr()),
             "GET /folder?x=1 HTTP/1.1\r\nUser-Agent: Velmor-client/6.5.0\r\nA: 1\r\nHost: host-17.example\r\n"
             "b: 2\r\nhost: lower\r\n\r\n");
   // A GET takes no body: the write is refused, and the head above has no Content-Length.
   EXPECT_THROW(request->Write("x", 1), IOException);

   Ref<ClientRequest> post;
   CreateClientRequest(kMethodPost, "/sdk", post);
   post->Write("0123456789", 10);
   const std::string first = Serialize(post.GetPtr());
   EXPECT_EQ(first, "POST /sdk HTTP/1.1\r\nUser-Agent: Velmor-client/6.5.0\r\nContent-Length: 10\r\n\r\n0123456789");
   // The sender's retry depends on this: after Rewind the request must yield the same bytes again,
   // body included.
   post->Rewind();
   EXPECT_EQ(Serialize(post.GetPtr()), first);

   // Creating a request with an unsupported method succeeds and the first Read throws. That is why
   // the sender meets this error when it already has a connection.
   for (uint32_t method : {0u, 6u, 8u}) {
      Ref<ClientRequest> odd;
      CreateClientRequest(method, "/", odd);
      char buffer[64];
      EXPECT_THROW(odd->Read(buffer, sizeof buffer), NotSupportedException) << method;
   }
}

// Sends a GET through a new agent; its completion is recorded as (no stream, error).
Ref<PendingRequestItem> SendRecorded(ConnectionSpec *spec, CookieStore *store, HttpConnectionPool *pool,
                                     Testing::Completions &done, Ref<UserAgent> &agent) {
   // The agent goes out through a parameter so that the caller can keep it, while the request may
   // be dropped here because the sender holds its own reference.
   CreateUserAgent(spec, store, pool, agent);
   Ref<ClientRequest> request;
   CreateClientRequest(kMethodGet, "/", request);
   auto callback = done.Callback();
   Ref<PendingRequestItem> item;
   agent->SendRequestAsync(
      request.GetPtr(),
      [callback](Exception *error, ClientResponse *, PendingRequestItem *) { callback(nullptr, error); }, item);
   return item;
}

// Answers each request with the next scripted response; closes after the last one when asked to.
ScriptedServer::Script Answering(ScriptedServer *&self, std::vector<std::string> responses, bool closeAfter) {
   // self is a reference to the fixture's pointer, since the script is built before the server it
   // belongs to. It is read when a request comes in, and by then Serve has set it.
   return [&self, responses, closeAfter](Peer &peer) {
      for (const std::string &response : responses) {
         const std::string request = peer.ReadRequest();
         // An empty request ends the script early, without recording or answering anything.
         if (request.empty()) {
            return;
         }
         self->RecordRequest(request);
         peer.Send(response);
      }
      // Staying open leaves it to the client whether the connection is kept, which the tests of
      // pooling need.
      if (!closeAfter) {
         peer.WaitForClose();
      }
   };
}

// Sets up a pool and a cookie store of its own for each test, with a scripted server on a local
// port. Serve must come before Agent, which asks the server for its port.
class UserAgentTest : public ::testing::Test {
protected:
   void SetUp() override {
      Service::CreateScratchConfig(config);
      pool = MakeRef<HttpConnectionPoolImpl>(5, 900000000, 0, config.GetPtr());
      CreateCookieStore("", store);
   }
   // A server that answers with the responses in turn.
   void Serve(std::vector<std::string> responses, bool closeAfter = false) {
      server = std::make_unique<ScriptedServer>(Answering(serverPtr, std::move(responses), closeAfter));
      serverPtr = server.get();
   }
   // The flag is handed to the connection spec; the framing cases show its effect, a 401 answer
   // that leaves the connection in the pool.
   Ref<UserAgent> Agent(bool flag = false) {
      Ref<ConnectionSpec> spec;
      CreateTCPConnectionSpec("127.0.0.1", server->Port(), flag, nullptr, spec);
      Ref<UserAgent> agent;
      CreateUserAgent(spec.GetPtr(), store.GetPtr(), pool.GetPtr(), agent);
      return agent;
   }
   // Collects the body through a 5-byte buffer. A count of 0 is recorded and does not end the
   // loop; -1 ends it and is not recorded.
   static std::string ReadAll(ClientResponse *response, std::vector<int32_t> *counts = nullptr) {
      std::string body;
      char buffer[5];
      int32_t n;
      while ((n = response->Read(buffer, sizeof buffer)) != -1) {
         if (counts) {
            counts->push_back(n);
         }
         body.append(buffer, n);
      }
      return body;
   }
   Ref<ClientResponse> Send(UserAgent *agent, uint32_t method = kMethodGet) {
      Ref<ClientRequest> request;
      CreateClientRequest(method, "/folder", request);
      Ref<ClientResponse> response;
      agent->SendRequest(request.GetPtr(), response);
      return response;
   }

   // Members are destroyed in reverse order, so the server goes first and the enlisted threads
   // last, after the pool and the store.
   Testing::EnlistedPool threads;
   Ref<Service::Config> config;
   Ref<HttpConnectionPoolImpl> pool;
   Ref<CookieStore> store;
   ScriptedServer *serverPtr = nullptr;
   std::unique_ptr<ScriptedServer> server;
};

TEST_F(UserAgentTest, SendsHostAndCookiesAndKeepsTheConnection) {
   Serve({"HTTP/1.1 200 OK\r\nSet-Cookie: a=\"x y\"; Path=/p\r\nContent-Length: 2\r\n\r\nok",
          "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
   Ref<UserAgent> agent = Agent();
   Ref<ClientRequest> request;
   CreateClientRequest(kMethodGet, "/folder", request);
   request->SetHeader("b", "2");
   request->SetHeader("A", "1");
   // The sender sets "Host" itself; this lower-case header must travel beside it unchanged.
   request->SetHeader("host", "caller");
   Ref<ClientResponse> response;
   agent->SendRequest(request.GetPtr(), response);
   EXPECT_EQ(response->GetStatus().code, 200);
   std::string value;
   EXPECT_TRUE(response->GetHeader("content-length", value));
   EXPECT_EQ(ReadAll(response.GetPtr()), "ok");
   // The body has been read to its end, so closing the response gives the connection back to the
   // pool for the second request.
   response->Close();
   Ref<ClientResponse> second = Send(agent.GetPtr());
   EXPECT_EQ(ReadAll(second.GetPtr()), "");
   second->Close();

   const std::vector<std::string> requests = server->Requests();
   ASSERT_EQ(requests.size(), 2u);
   const std::string host = "Host: 127.0.0.1:" + std::to_string(server->Port()) + "\r\n";
   EXPECT_EQ(requests[0], "GET /folder HTTP/1.1\r\nUser-Agent: Velmor-client/6.5.0\r\nA: 1\r\n" + host +
                             "b: 2\r\nhost: caller\r\n\r\n");
   // The cookie goes out although its path is /p and the request is for /folder: the agent asks
   // the store for its header without naming a path, and the path is merely repeated as $Path.
   EXPECT_EQ(requests[1], "GET /folder HTTP/1.1\r\nUser-Agent: Velmor-client/6.5.0\r\nCookie: a=\"x y\"; $Path=/p\r\n" +
                             host + "\r\n");
   // One accepted connection for two requests shows that the second reused the first one's.
   EXPECT_EQ(server->Accepted(), 1);
}

// Checks for each kind of framing that the body ends in the right place and that the connection is
// kept or dropped as it should be. The HEAD, 204 and 304 cases announce a length but send no body,
// so a client that believed the length would wait for bytes that do not come.
TEST_F(UserAgentTest, FramingAndWhetherTheConnectionIsPooled) {
   struct Case {
      const char *name;
      std::string response;
      uint32_t method;
      bool flag;
      std::string body;
      // Whether the connection is idle in the pool after Close. A 404 is not pooled even with an
      // empty body, and a 401 is pooled when the flag is set.
      bool pooled;
   } cases[] = {
      {"length zero", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", kMethodGet, false, "", true},
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nhello, world", kMethodGet, false, "hello, world", true},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", kMethodGet, false,
       "hello", true},
      {"head", "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n", kMethodHead, false, "", true},
      {"no content", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", kMethodGet, false, "", true},
      {"not modified", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", kMethodGet, false, "", true},
      {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", kMethodGet, false, "", false},
      {"401 without flag", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", kMethodGet, false, "", false},
      {"401 with flag", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", kMethodGet, true, "", true},
      {"connection close", "HTTP/1.1 200 OK\r\nConnection: CLOSE\r\nContent-Length: 0\r\n\r\n", kMethodGet, false, "",
       false},
      {"continue first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", kMethodGet,
       false, "ok", true},
   };
   for (const Case &c : cases) {
      Serve({c.response});
      Ref<UserAgent> agent = Agent(c.flag);
      Ref<ClientResponse> response = Send(agent.GetPtr(), c.method);
      EXPECT_EQ(ReadAll(response.GetPtr()), c.body) << c.name;
      response->Close();
      EXPECT_EQ(pool->GetIdleCount(), c.pooled ? 1u : 0u) << c.name;
      // GetIdleCount without a spec counts the whole pool, so a connection left from this case
      // would spoil the next count. Closing it also releases the server's script, which waits for
      // the client to close, before the server is destroyed.
      pool->CloseConnections(nullptr);
      server.reset();
   }
}

// With neither a length nor chunks the body runs until the server closes. Its 13 bytes may arrive
// as 5, 5 and 3, followed by a 0 for the close and then the -1 that ReadAll leaves out of counts.
TEST_F(UserAgentTest, BodyUntilCloseEndsWithZeroThenMinusOne) {
   Serve({"HTTP/1.1 200 OK\r\n\r\nuntil the end"}, true);
   Ref<UserAgent> agent = Agent();
   Ref<ClientResponse> response = Send(agent.GetPtr());
   std::vector<int32_t> counts;
   EXPECT_EQ(ReadAll(response.GetPtr(), &counts), "until the end");
   ASSERT_FALSE(counts.empty());
   EXPECT_EQ(counts.back(), 0);
   response->Close();
   EXPECT_EQ(pool->GetIdleCount(), 0u);
}

TEST_F(UserAgentTest, TruncatedBodyFailsAndLeavesTheStreamBad) {
   // The head promises 20 bytes, 5 are sent and the server closes, so the body cannot be
   // completed.
   Serve({"HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\nshort"}, true);
   Ref<UserAgent> agent = Agent();
   Ref<ClientResponse> response = Send(agent.GetPtr());
   EXPECT_THROW(ReadAll(response.GetPtr()), TruncatedResponseException);
   char buffer[4];
   // A second read reports the bad state instead of repeating the truncation error.
   EXPECT_EQ(Testing::Failure<InvalidStateException>([&] { response->Read(buffer, 4); }),
             "Cannot read - GetState() == BAD_STREAM");
}

TEST_F(UserAgentTest, ServerClosingWithoutAnAnswerFailsWithoutRetry) {
   // The script reads the whole request before it ends, so the client's writes have completed and
   // the sender is in kSending. A retry is then ruled out, which the single accepted connection
   // confirms.
   ScriptedServer closing([](Peer &peer) { peer.ReadRequest(); });
   Ref<ConnectionSpec> spec;
   CreateTCPConnectionSpec("127.0.0.1", closing.Port(), false, nullptr, spec);
   Ref<UserAgent> agent;
   CreateUserAgent(spec.GetPtr(), store.GetPtr(), pool.GetPtr(), agent);
   Ref<ClientRequest> request;
   CreateClientRequest(kMethodGet, "/", request);
   Ref<ClientResponse> response;
   const std::string message =
      Testing::Failure<MalformedHeaderException>([&] { agent->SendRequest(request.GetPtr(), response); });
   // rfind with position 0 tests for a prefix; the text after it describes the stream and is not
   // fixed.
   EXPECT_EQ(message.rfind("Server closed connection after 0 response bytes read; ", 0), 0u) << message;
   EXPECT_EQ(closing.Accepted(), 1);
   EXPECT_TRUE(Eventually([&] { return pool->GetOpenCount(spec.GetPtr()) == 0; }));
}

// Both rounds start with a stream whose write fails. In the first round the second stream fails as
// well and its error reaches the caller; in the second round it answers 200.
TEST_F(UserAgentTest, FailedFirstWriteIsRetriedOnceOnANewConnection) {
   Service::LogCapture capture;
   for (bool secondWorks : {false, true}) {
      std::atomic<int> made{0};
      Ref<Testing::TestCustomSpec> spec = MakeRef<Testing::TestCustomSpec>([&]() -> Ref<System::Stream> {
         // The counter rises for each stream made, so the working one is handed out on the second
         // connect of the second round, and the failing one otherwise.
         if (++made == 2 && secondWorks) {
            return MakeRef<Testing::PostingStream>(
               std::deque<std::string>{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
         }
         return MakeRef<Testing::PostingStream>(std::deque<std::string>{}, 1);
      });
      Ref<UserAgent> agent;
      CreateUserAgent(spec.GetPtr(), store.GetPtr(), pool.GetPtr(), agent);
      Ref<ClientRequest> request;
      CreateClientRequest(kMethodGet, "/", request);
      Ref<ClientResponse> response;
      if (secondWorks) {
         agent->SendRequest(request.GetPtr(), response);
         EXPECT_EQ(response->GetStatus().code, 200);
         response->Close();
      } else {
         EXPECT_EQ(Testing::Failure<IOException>([&] { agent->SendRequest(request.GetPtr(), response); }),
                   "Broken pipe");
      }
      // Two connects in both rounds: the retry takes place, and its own failure does not lead to a
      // third.
      EXPECT_EQ(spec->connects, 2) << secondWorks;
   }
   EXPECT_TRUE(capture.Has(Service::kLogInfo, "Failed to send request. Retrying. Error: Broken pipe"));
}

// Read throws for method 8 before a byte is written, and the sender treats that like a failed
// first write. It therefore opens a second connection, fails in the same way and reports the
// error.
TEST_F(UserAgentTest, UnknownMethodIsRetriedOnceThenFails) {
   Serve({});
   Ref<UserAgent> agent = Agent();
   Ref<ClientRequest> request;
   CreateClientRequest(8, "/", request);
   Ref<ClientResponse> response;
   EXPECT_EQ(Testing::Failure<NotSupportedException>([&] { agent->SendRequest(request.GetPtr(), response); }),
             "Not Supported");
   // The server may count the second connection a little after the client has its error, hence the
   // repeated check.
   EXPECT_TRUE(Eventually([&] { return server->Accepted() == 2; }));
}

// A wait that runs out ends the request itself: the completion gets the same error, a later Cancel
// has nothing left to do, and the connection is closed.
TEST_F(UserAgentTest, WaitWithTimeZeroTimesTheRequestOut) {
   ScriptedServer silent([](Peer &peer) { peer.WaitForClose(); });
   Ref<ConnectionSpec> spec;
   CreateTCPConnectionSpec("127.0.0.1", silent.Port(), false, nullptr, spec);
   Ref<UserAgent> agent;
   CreateUserAgent(spec.GetPtr(), store.GetPtr(), pool.GetPtr(), agent);
   Ref<ClientRequest> request;
   CreateClientRequest(kMethodGet, "/", request);
   std::mutex mutex;
   std::string delivered;
   int calls = 0;
   Ref<PendingRequestItem> item;
   agent->SendRequestAsync(
      request.GetPtr(),
      [&](Exception *error, ClientResponse *, PendingRequestItem *) {
         std::lock_guard<std::mutex> lock(mutex);
         delivered = error ? error->GetMessage() : "";
         ++calls;
      },
      item);
   Ref<ClientResponse> response;
   EXPECT_EQ(Testing::Failure<TimeoutException>([&] { agent->WaitForResponse(item.GetPtr(), 0, response); }),
             "Operation timed out");
   // The completion is posted to a pool thread and may come after the wait has thrown. Waiting for
   // it also keeps the locals it captured by reference alive until it has run.
   EXPECT_TRUE(Eventually([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return calls == 1;
   }));
   EXPECT_EQ(delivered, "Operation timed out");
   EXPECT_FALSE(item->Cancel());
   // -1 waits without limit, but anything below it is refused, even for a finished request.
   EXPECT_THROW(agent->WaitForResponse(item.GetPtr(), -2, response), InvalidArgumentException);
   EXPECT_TRUE(Eventually([&] { return pool->GetOpenCount(spec.GetPtr()) == 0; }));
   // Looked at again after the Cancel and the refused wait, neither of which may run the
   // completion a second time.
   EXPECT_EQ(calls, 1);
}

TEST_F(UserAgentTest, MalformedHeadsFailTheRequest) {
   struct Case {
      // The case with a NUL byte gives its length, 22, explicitly. Built from the plain literal,
      // the string would stop before the NUL, after 20 bytes.
      std::string response;
      // The start of the expected message; an empty text matches any message.
      std::string error;
   } cases[] = {
      {std::string("HTTP/1.1 200 OK\r\nA: \0\r\n\r\n", 22), "Invalid value '"},
      // Taken as complete by the sender; the head reader's own text decides.
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n  \r\n", ""},
      {"\r\nHTTP/1.1 200 OK\r\n\r\n", "First SP not found"},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(9000, 'x'), "Response header too big; "},
      {"HTTP/1.1 299 Odd\r\n\r\n", "HTTP Response code: 299"},
   };
   for (const Case &c : cases) {
      Serve({c.response});
      Ref<UserAgent> agent = Agent();
      Ref<ClientRequest> request;
      CreateClientRequest(kMethodGet, "/", request);
      Ref<ClientResponse> response;
      const std::string message = Testing::Failure<Exception>([&] { agent->SendRequest(request.GetPtr(), response); });
      // For the case with an empty expected text this is the check that shows the request failed
      // at all.
      EXPECT_NE(message, "no error");
      EXPECT_EQ(message.substr(0, c.error.size()), c.error) << message;
      if (c.error.rfind("Response header too big", 0) == 0) {
         // The stream's description stands between the two fixed parts of the message, so the
         // buffer size is looked for separately. The 9020 bytes sent hold no blank line and
         // overrun the 8192-byte buffer.
         EXPECT_NE(message.find(", buf.size: 8192"), std::string::npos) << message;
      }
      EXPECT_TRUE(Eventually([&] { return pool->GetOpenCount(agent->GetConnectionSpec()) == 0; })) << c.error;
      server.reset();
   }
}

TEST_F(UserAgentTest, CancelWhileWaitingForAConnectionWithdrawsTheRequest) {
   Serve({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
   Ref<HttpConnectionPoolImpl> single = MakeRef<HttpConnectionPoolImpl>(5, 900000000, 1, config.GetPtr());
   Ref<ConnectionSpec> spec;
   CreateTCPConnectionSpec("127.0.0.1", server->Port(), false, nullptr, spec);
   Ref<System::Stream> held;
   // Holding this connection keeps the request below waiting in the pool, so the cancel meets a
   // sender that has no stream yet.
   single->GetConnection(spec.GetPtr(), held);
   Ref<UserAgent> agent;
   Testing::Completions done;
   Ref<PendingRequestItem> item = SendRecorded(spec.GetPtr(), store.GetPtr(), single.GetPtr(), done, agent);
   EXPECT_TRUE(item->Cancel());
   // The first Cancel ended the request, so the second reports that it changed nothing.
   EXPECT_FALSE(item->Cancel());
   ASSERT_TRUE(done.WaitFor(1));
   EXPECT_EQ(done.Error(0), "Operation was canceled");
   Ref<ClientResponse> response;
   // The error stays with the item, so a wait that starts after the cancel still throws it.
   EXPECT_THROW(agent->WaitForResponse(item.GetPtr(), response), CanceledException);
   // Giving the connection back must not revive the withdrawn request: the open count falls to 0
   // and the completion count stays at 1.
   held->Close();
   held = nullptr;
   EXPECT_TRUE(Eventually([&] { return single->GetOpenCount(spec.GetPtr()) == 0; }));
   EXPECT_EQ(done.Calls(), 1);
}

// Four threads send 60 requests over few connections and cancel some of them at whatever stage
// they have reached, so that answers, cancels and waits for a connection overlap.
TEST_F(UserAgentTest, ManyThreadsSendAndCancelOverSharedConnections) {
   ScriptedServer keepAlive([](Peer &peer) {
      while (!peer.ReadRequest().empty()) {
         peer.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      }
   });
   Ref<HttpConnectionPoolImpl> limited = MakeRef<HttpConnectionPoolImpl>(2, 900000000, 3, config.GetPtr());
   Ref<ConnectionSpec> spec;
   CreateTCPConnectionSpec("127.0.0.1", keepAlive.Port(), false, nullptr, spec);
   Ref<UserAgent> agent;
   CreateUserAgent(spec.GetPtr(), store.GetPtr(), limited.GetPtr(), agent);
   std::atomic<int> bodies{0};
   std::vector<std::thread> senders;
   for (int t = 0; t < 4; ++t) {
      senders.emplace_back([&, t] {
         threads.Get()->EnlistThread();
         for (int i = 0; i < 15; ++i) {
            Ref<ClientRequest> request;
            CreateClientRequest(kMethodGet, "/", request);
            Ref<PendingRequestItem> item;
            agent->SendRequestAsync(request.GetPtr(), nullptr, item);
            // Hits 3 of each thread's 15 requests, 12 in all, shifted by thread: thread 0 cancels
            // its requests 0, 5 and 10, thread 1 its requests 4, 9 and 14.
            if ((i + t) % 5 == 0) {
               item->Cancel();
            }
            Ref<ClientResponse> response;
            try {
               agent->WaitForResponse(item.GetPtr(), response);
               if (ReadAll(response.GetPtr()) == "ok") {
                  ++bodies;
               }
               // Without this the connection would not return to the pool for the other threads'
               // requests.
               response->Close();
            } catch (const CanceledException &) {
            }
         }
         threads.Get()->DelistThread();
      });
   }
   for (std::thread &s : senders) {
      s.join();
   }
   // 48 requests are not canceled, and a canceled one may still bring its body if the cancel came
   // too late, so the bound of 40 leaves some room.
   EXPECT_GE(bodies, 40);
   limited->CloseConnections(nullptr);
   // With the idle connections closed, a count that stayed above 0 would point to one that a
   // canceled request had kept.
   EXPECT_TRUE(Eventually([&] { return limited->GetOpenCount(spec.GetPtr()) == 0; }));
}

TEST_F(UserAgentTest, ReadTimeoutSettingIsReadAsSeconds) {
   // Without a setting the time-out is 300 s, given in microseconds.
   EXPECT_EQ(ReadClientReadTimeout(config.GetPtr()), 300000000);
   Ref<Service::Config::View> root;
   config->GetRootView(root);
   // Zero and negative settings both become -1, while 30 seconds become 30000000 microseconds.
   for (auto [seconds, micros] : {std::pair<int64_t, int64_t>{0, -1}, {-5, -1}, {30, 30000000}}) {
      root->SetLong("brask/http/defaultClientReadTimeoutSeconds", seconds);
      EXPECT_EQ(ReadClientReadTimeout(config.GetPtr()), micros) << seconds;
   }
}

// A silent server on a clock that moves only when told.
class UserAgentClockTest : public ::testing::Test {
protected:
   // The order matters: the clock must exist before scoped refers to it, and at the end the
   // threads go first, while the simulated clock is still in place.
   System::SimulatedClock clock;
   System::ScopedClock scoped{clock};
   Testing::EnlistedPool threads;
};

TEST_F(UserAgentClockTest, SilentServerFailsAtTheReadTimeout) {
   ScriptedServer silent([](Peer &peer) {
      peer.ReadRequest();
      peer.WaitForClose();
   });
   Ref<Service::Config> config;
   Service::CreateScratchConfig(config);
   Ref<HttpConnectionPoolImpl> pool = MakeRef<HttpConnectionPoolImpl>(5, 900000000, 0, config.GetPtr());
   Ref<ConnectionSpec> spec;
   CreateTCPConnectionSpec("127.0.0.1", silent.Port(), false, nullptr, spec);
   Ref<CookieStore> store;
   CreateCookieStore("", store);
   Ref<UserAgent> agent;
   Testing::Completions done;
   Ref<PendingRequestItem> item = SendRecorded(spec.GetPtr(), store.GetPtr(), pool.GetPtr(), done, agent);
   // The clock stays still until the connection stands, so the time counted below does not run out
   // before the server was reached.
   ASSERT_TRUE(Eventually([&] { return silent.Accepted() == 1; }));
   const int64_t timeout = GetDefaultClientReadTimeout();
   ASSERT_GT(timeout, 0);
   // The clock moves a second at a time once the client is idle, and stops at the latest time the
   // failure may take.
   int64_t advanced = 0;
   // The extra 10 s let the loop end even if the time-out never fires: with a time-out of 300 s it
   // takes at most 310 steps.
   while (advanced < timeout + 10 * 1000000LL) {
      // Waiting for idle before each look lets callbacks set off by the last step finish.
      // Otherwise the clock could run on past a failure that was already under way.
      ASSERT_TRUE(clock.WaitIdle()) << System::SimulatedClock::LastBusyThreads();
      if (done.Calls() != 0) {
         break;
      }
      clock.Advance(1000000);
      advanced += 1000000;
   }
   ASSERT_TRUE(done.WaitFor(1));
   EXPECT_EQ(done.Calls(), 1);
   EXPECT_NE(done.Error(0), "");
   // The failure must not come early either: at least the whole time-out has to have passed on the
   // simulated clock.
   EXPECT_GE(advanced, timeout);
}

// ---- against the openssl command's server ----

class UserAgentTlsTest : public Testing::TlsClientTest {
protected:
   std::string Get(ConnectionSpec *spec) {
      Ref<UserAgent> agent;
      // The temporary store lives until the end of this statement; after that the agent's own
      // reference keeps it.
      CreateUserAgent(spec, Ref<CookieStore>(MakeRef<CookieStoreImpl>()).GetPtr(), pool.GetPtr(), agent);
      Ref<ClientRequest> request;
      CreateClientRequest(kMethodGet, "/", request);
      Ref<ClientResponse> response;
      agent->SendRequest(request.GetPtr(), response);
      EXPECT_EQ(response->GetStatus().code, 200);
      std::string body;
      char buffer[512];
      int32_t n;
      while ((n = response->Read(buffer, sizeof buffer)) != -1) {
         body.append(buffer, n);
      }
      response->Close();
      return body;
   }
};

TEST_F(UserAgentTlsTest, GetOverTlsReadsThePageUntilClose) {
   Testing::OpensslServer server(certificate, {"-www"});
   const std::string page = Get(TlsSpec(server.Port(), "", thumbprint).GetPtr());
   EXPECT_NE(page.find("<HTML>"), std::string::npos) << page;
   // The page ends with the server's close, so there is no connection left to pool.
   EXPECT_EQ(pool->GetIdleCount(), 0u);
}

// Relays between the client and the TLS server once it has answered CONNECT, byte by byte.
TEST_F(UserAgentTlsTest, TlsRunsOverAProxyTunnel) {
   Testing::OpensslServer server(certificate, {"-www"});
   const int target = server.Port();
   std::atomic<bool> sawConnect{false};
   ScriptedServer proxy([&](Peer &peer) {
      const std::string request = peer.ReadRequest();
      sawConnect = request.rfind("CONNECT 127.0.0.1:" + std::to_string(target) + " HTTP/1.1\r\n", 0) == 0 &&
                   request.find("Proxy-Authorization") == std::string::npos;
      // Single bytes make the client put the proxy's head together from many small reads before
      // TLS starts on the same stream.
      for (char c : std::string("HTTP/1.1 200 Connection established\r\n\r\n")) {
         peer.Send(std::string(1, c));
      }
      int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(target);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(upstream, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
         ::close(upstream);
         return;
      }
      // Entry 0 is the client and entry 1 the TLS server, so fds[1 - i] below is the other side of
      // whichever one has data.
      pollfd fds[2] = {{peer.Fd(), POLLIN, 0}, {upstream, POLLIN, 0}};
      char buffer[4096];
      // Thirty seconds without traffic end the relay, so a stuck handshake cannot hold the proxy's
      // thread for ever.
      while (::poll(fds, 2, 30000) > 0) {
         bool done = false;
         for (int i = 0; i < 2 && !done; ++i) {
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
               ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
               // The end of either side, an error or a short send stops the relay. MSG_NOSIGNAL
               // turns a write to a closed socket into an error instead of a SIGPIPE that would
               // kill the test process.
               done = n <= 0 || ::send(fds[1 - i].fd, buffer, n, MSG_NOSIGNAL) != n;
            }
         }
         if (done) {
            break;
         }
      }
      ::close(upstream);
   });
   Ref<ConnectionSpec> tcp;
   CreateTCPConnectionSpec("127.0.0.1", proxy.Port(), false, nullptr, tcp);
   // The specs are layered: TCP to the proxy, the CONNECT tunnel over it, and TLS to the target on
   // top. The certificate seen is thus the target server's.
   Ref<ConnectionSpec> tunnel =
      MakeRef<Testing::TestTunnelSpec>(tcp.GetPtr(), "127.0.0.1:" + std::to_string(target), "");
   const std::string page = Get(TlsSpec(tunnel.GetPtr(), "", thumbprint).GetPtr());
   EXPECT_NE(page.find("<HTML>"), std::string::npos) << page;
   EXPECT_TRUE(sawConnect);
}

// ---- the tunnel's answer ----

class TunnelTest : public ::testing::Test {
protected:
   // Opens a tunnel whose proxy answers with the pieces, one per read.
   void Open(std::deque<std::string> answer) {
      stream = MakeRef<Testing::PostingStream>(std::move(answer));
      // The lambda holds its own reference to the stream, while the member lets the test look at
      // what was written and whether it was closed.
      Ref<Testing::PostingStream> made = stream;
      Ref<Testing::TestCustomSpec> proxy =
         MakeRef<Testing::TestCustomSpec>([made]() -> Ref<System::Stream> { return made; });
      spec = MakeRef<Testing::TestTunnelSpec>(proxy.GetPtr(), "host-17.example:443", "Basic eA==");
      Service::CreateScratchConfig(config);
      pool = MakeRef<HttpConnectionPoolImpl>(5, 900000000, 0, config.GetPtr());
   }
   void Run(Testing::Completions &done) {
      Ref<PendingRequestItem> item;
      pool->GetConnectionAsync(spec.GetPtr(), done.Callback(), item);
      // A failed ASSERT in a helper returns from the helper and not from the test, so the caller's
      // next checks still run.
      ASSERT_TRUE(done.WaitFor(1));
      // After a failure this waits until the pool has let go of the connection; after a success
      // the empty error ends the wait at once.
      EXPECT_TRUE(Eventually([&] { return pool->GetOpenCount(spec.GetPtr()) == 0 || done.Error(0).empty(); }));
   }

   Testing::EnlistedPool threads;
   Ref<Testing::PostingStream> stream;
   Ref<ConnectionSpec> spec;
   Ref<Service::Config> config;
   Ref<HttpConnectionPoolImpl> pool;
};

std::deque<std::string> OneBytePerRead(const std::string &text) {
   std::deque<std::string> pieces;
   for (char c : text) {
      pieces.emplace_back(1, c);
   }
   return pieces;
}

TEST_F(TunnelTest, AnswerSplitIntoSingleBytesOpensTheTunnel) {
   // The blank line before the status line is skipped here, whereas the user agent's own response
   // head fails on one with "First SP not found".
   Open(OneBytePerRead("\r\nHTTP/1.1 200 Connection established\r\n\r\n"));
   Testing::Completions done;
   Run(done);
   EXPECT_EQ(done.Error(0), "");
   // CONNECT names the host with its port, but the Host header carries the name alone.
   EXPECT_EQ(stream->Written(),
             "CONNECT host-17.example:443 HTTP/1.1\r\nUser-Agent: Velmor-client/6.5.0\r\nContent-Type: text/xml; "
             "charset=utf-8\r\nHost: host-17.example\r\nProxy-Authorization: Basic eA==\r\n\r\n");
   // The tunnel leaves a read time-out of 120 s on the stream, in microseconds.
   EXPECT_EQ(stream->readTimeout, 120000000);
   EXPECT_FALSE(stream->Closed());
}

// Whatever is wrong with the proxy's answer, the caller gets one completion with an error and no
// stream, and the connection to the proxy does not stay open. Bytes after the blank line count as
// a failure too, even though the status is 200.
TEST_F(TunnelTest, FailuresCloseTheStreamAndCompleteOnce) {
   struct Case {
      std::string answer;
      std::string error;
      std::string type;
   } cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "HTTP error response: Proxy Authorization Required",
       "Other"},
      {"HTTP/1.1 418 x\r\n\r\n", "HTTP Response code: 418", "Other"},
      {"HTTP/1.1 200 OK\r\n\r\nserver data", "data after the proxy's response head", "Other"},
      {"HTTP/1.1 200 OK\r\n", "end of header not found", "Other"},
      {std::string("HTTP/1.1 200\0 OK\r\n\r\n", 21), "Invalid value 0", "Other"},
      {"HTTP/1.1 200 OK\r\n" + std::string(9000, 'x'), "header is too large", "Other"},
   };
   for (const Case &c : cases) {
      // The answer is one piece here, so the head and anything after it arrive in a single read.
      Open({c.answer});
      Testing::Completions done;
      Run(done);
      EXPECT_EQ(done.Calls(), 1);
      EXPECT_EQ(done.Error(0), c.error);
      EXPECT_FALSE(done.Stream(0));
      EXPECT_TRUE(stream->Closed()) << c.error;
      EXPECT_TRUE(Eventually([&] { return pool->GetOpenCount(spec.GetPtr()) == 0; })) << c.error;
   }
}

// The blocking call throws the original exception type, so the status code can be checked as well
// as the message that the recorded completions offer.
TEST_F(TunnelTest, ProxyRefusalCarriesItsStatus) {
   Open({"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"});
   Ref<System::Stream> out;
   try {
      pool->GetConnection(spec.GetPtr(), out);
      FAIL() << "no error";
   } catch (const HttpException &e) {
      EXPECT_EQ(e.GetStatusCode(), 407);
      EXPECT_EQ(e.GetMessage(), "HTTP error response: Proxy Authorization Required");
   }
}

}  // namespace
}  // namespace Http
}  // namespace Brask
