/*
 * Drives the request class in three ways: heads parsed straight from strings, heads and bodies
 * read over a scripted stream, and connections over loopback TCP whose bytes curl sends. The head
 * tests cover the request line, header lookups, the client address, the size limit and the framing
 * judgement. The body tests read the same kinds of body synchronously and asynchronously. A
 * request must read its body to the end before the bytes after it can be taken and handed to the
 * next request, and the pipelining tests follow that order. Asynchronous completions may run on
 * other threads, so those tests wait on an environment that the completion notifies.
 */
#include "tamsk/lib/brask/http/request.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tamsk/lib/brask/asio/streamTestSupport.h"
#include "tamsk/lib/brask/asio/tcpBindingInfo.h"
#include "tamsk/lib/brask/http/httpTestSupport.h"
#include "tamsk/lib/brask/main/conversions.h"

namespace Brask::Http {
namespace {

using Testing::Failure;
using Testing::ScriptedStream;

// The request has no stream, so callers can look at what the head yields but cannot read a body. A
// parse failure passes through as an exception and fails the test that called.
Ref<RequestImpl> Parsed(const std::string &head) {
   Ref<RequestImpl> request(new RequestImpl());
   request->ParseHead(head.data(), head.size());
   return request;
}

// Puts the exception type in front of the message as 501 or 400, so one string comparison in a
// table checks both. An exception of another type escapes and fails the test.
std::string HeadFailure(const std::string &head) {
   Ref<RequestImpl> request(new RequestImpl());
   try {
      request->ParseHead(head.data(), head.size());
   } catch (const NotSupportedException &e) {
      return "501 " + e.GetMessage();
   } catch (const MalformedHeaderException &e) {
      return "400 " + e.GetMessage();
   }
   // Matches no expected text in the table, so a head that is wrongly accepted shows up as a
   // mismatch.
   return "no error";
}

TEST(RequestHeadTest, RequestLinesAndQueries) {
   Ref<RequestImpl> a = Parsed("GET /a?x=1&y=2&x=3 HTTP/1.1\r\n\r\n");
   EXPECT_EQ(a->GetMethod(), kMethodGet);
   EXPECT_EQ(a->GetVersion(), kHttp11);
   EXPECT_EQ(a->GetPath(), "/a");
   EXPECT_EQ(a->GetQuery(), "x=1&y=2&x=3");
   // For a repeated parameter the first value stays: x=1 comes before x=3, so x is 1. The query
   // text itself keeps both.
   EXPECT_EQ(a->GetQueryParameters(), (QueryParameters{{"x", "1"}, {"y", "2"}}));
   EXPECT_EQ(a->GetUri(), "/a?x=1&y=2&x=3");

   Ref<RequestImpl> b = Parsed("GET /a?=v&k&b=%41+c#frag HTTP/1.0\r\n\r\n");
   // Of the three parts only b survives: "=v" has no name and "k" has no equals sign. In b, %41
   // becomes A, the plus becomes a space, and the fragment is cut off.
   EXPECT_EQ(b->GetQueryParameters(), (QueryParameters{{"b", "A c"}}));
   // The query string is percent-decoded too, but it keeps the parts the parameter map drops, the
   // fragment included. The raw URI below stays exactly as sent.
   EXPECT_EQ(b->GetQuery(), "=v&k&b=A c#frag");
   EXPECT_EQ(b->GetVersion(), kHttp10);
   EXPECT_EQ(b->GetRawUri(), "/a?=v&k&b=%41+c#frag");

   // A request line without a version is a simple request: it is whole after its first line end,
   // needs no blank line, and counts as HTTP 1.0.
   Ref<RequestImpl> simple = Parsed("GET /p%20q\r\n");
   EXPECT_EQ(simple->GetPath(), "/p q");
   EXPECT_EQ(simple->GetVersion(), kHttp10);
   // Runs of spaces between the parts of the request line are accepted.
   EXPECT_EQ(Parsed("DELETE  /x  HTTP/1.1\r\n\r\n")->GetMethod(), kMethodDelete);

   struct Case {
      const char *head;
      const char *error;
   } cases[] = {
      {"PATCHX / HTTP/1.1\r\n\r\n", "501 Not Supported"},
      {"TRACE / HTTP/1.1\r\n\r\n", "501 Not Supported"},
      {"get / HTTP/1.1\r\n\r\n", "501 Not Supported"},
      {"GET / HTTP/1.2\r\n\r\n", "501 Not Supported"},
      {"GET / HTTP/1.1x\r\n\r\n", "400 HTTP-Version not found"},
      {"POST /\r\n\r\n", "400 Second SP not found"},
      {"GET /\r\n\r\n", "400 Simple requests don't have headers"},
      {"\r\nGET / HTTP/1.1\r\n\r\n", "400 First SP not found"},
      {"GET    \r\n\r\n", "400 Request-URI not found"},
      {"GET /a\tb HTTP/1.1\r\n\r\n", "400 URI cannot contain whitespace"},
      {"GET / HTTP/1.1", "400 First CRLF not found"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "400 Unsupported Transfer-Encoding"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "400 Unsupported Transfer-Encoding"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(HeadFailure(c.head), c.error) << c.head;
   }
   // The method is recorded before the head is refused, so a caller that catches the exception
   // still reads kMethodUnknown from the request.
   Ref<RequestImpl> unknown(new RequestImpl());
   std::string trace = "TRACE / HTTP/1.1\r\n\r\n";
   EXPECT_THROW(unknown->ParseHead(trace.data(), trace.size()), NotSupportedException);
   EXPECT_EQ(unknown->GetMethod(), kMethodUnknown);
}

TEST(RequestHeadTest, HeadersCookiesAndCredentials) {
   Ref<RequestImpl> r = Parsed(
      "POST /sdk HTTP/1.1\r\nExpect: 100-Continue\r\nCookie: a=1; b=2\r\nContent-Type: text/xml\r\n"
      "Authorization: Basic " +
      Base64Encode(reinterpret_cast<const uint8_t *>("root:pa:ss"), 10) + "\r\nContent-Length: 7\r\n\r\n");
   // The expectation is matched without regard to case, as the capital C in the header shows.
   EXPECT_TRUE(r->ExpectsContinue());
   EXPECT_FALSE(r->IsChunked());
   EXPECT_EQ(r->GetContentLength(), 7);
   std::string type;
   ASSERT_TRUE(r->GetContentType(type));
   EXPECT_EQ(type, "text/xml");
   Ref<Cookie> cookie;
   ASSERT_TRUE(r->GetCookie("a", cookie));
   EXPECT_EQ(cookie->GetValue(), "1");
   // Cookie names are compared with case, unlike query parameters, whose map ignores it.
   EXPECT_FALSE(r->GetCookie("A", cookie));
   std::list<Ref<Cookie>> cookies;
   r->GetCookies(cookies);
   EXPECT_EQ(cookies.size(), 2u);
   std::string user, password;
   ASSERT_TRUE(r->GetBasicCredentials(user, password));
   // Credentials are split at the first colon, so a password may itself contain colons:
   // "root:pa:ss" gives "root" and "pa:ss".
   EXPECT_EQ(user, "root");
   EXPECT_EQ(password, "pa:ss");

   // The scheme has to be "Basic " in exactly this case, and what follows has to decode to a user
   // and a password. Anything else gives false, not an exception.
   for (const char *value : {"basic cm9vdDp4", "Basic !!!", "Basic cm9vdA==", "Bearer x"}) {
      Ref<RequestImpl> other = Parsed(std::string("GET / HTTP/1.1\r\nAuthorization: ") + value + "\r\n\r\n");
      EXPECT_FALSE(other->GetBasicCredentials(user, password)) << value;
   }
   EXPECT_FALSE(Parsed("GET / HTTP/1.1\r\n\r\n")->GetBasicCredentials(user, password));
   EXPECT_TRUE(Parsed("POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n")->IsChunked());
}

// A stream whose peer is a TCP address.
class PeerStream : public ScriptedStream {
public:
   explicit PeerStream(const std::string &host) : _host(host) {}
   bool GetBindingInfo(const std::type_info &type, Ref<System::BindingInfo> *local,
                       Ref<System::BindingInfo> *peer) override {
      // Any other binding type is declined with both references left untouched.
      if (type != typeid(System::TCPBindingInfo)) {
         return false;
      }
      // The same endpoint serves as local and peer address. The port plays no part in the expected
      // results.
      boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address(_host), 443);
      *local = new System::TCPBindingInfoAsio(endpoint);
      *peer = new System::TCPBindingInfoAsio(endpoint);
      return true;
   }

private:
   std::string _host;
};

TEST(RequestHeadTest, ForwardedForCountsOnlyBehindALoopbackPeer) {
   struct Case {
      const char *peer;
      const char *forwarded;
      const char *address;
   } cases[] = {
      {"127.0.0.1", "1.2.3.4, 10.1.1.1, 127.0.0.1", "10.1.1.1"},
      {"10.0.0.5", "1.2.3.4, 10.1.1.1, 127.0.0.1", "10.0.0.5"},
      {"10.0.0.5", "1.2.3.4", "10.0.0.5"},
      {"127.0.0.1", "127.0.0.2, ::1", "127.0.0.2"},
      {"::1", "10.9.8.7", "10.9.8.7"},
      {"127.0.0.1", nullptr, "127.0.0.1"},
   };
   for (const Case &c : cases) {
      Ref<RequestImpl> r(new RequestImpl());
      Ref<PeerStream> stream(new PeerStream(c.peer));
      r->SetStream(stream.GetPtr());
      std::string head = "GET / HTTP/1.1\r\n";
      if (c.forwarded) {
         head += std::string("X-Forwarded-For: ") + c.forwarded + "\r\n";
      }
      head += "\r\n";
      r->ParseHead(head.data(), head.size());
      EXPECT_EQ(r->GetClientAddress(), c.address) << c.peer << " " << (c.forwarded ? c.forwarded : "");
   }
   // Without a stream there is no peer to ask, and the address is empty instead of an error.
   Ref<RequestImpl> none(new RequestImpl());
   EXPECT_EQ(none->GetClientAddress(), "");
}

// Reads the head through the request's asynchronous path over a scripted stream.
struct HeadResult {
   // Tells a completion that never ran from one that succeeded, since both leave the error empty.
   bool called = false;
   bool read = false;
   std::string error;
};

// The completion writes to a local by reference, which works because the scripted stream completes
// its reads before AsyncReadHead returns. A stream that completes later needs shared state, as in
// NextHead below.
HeadResult ReadHead(RequestImpl &request, ScriptedStream *stream) {
   HeadResult result;
   request.SetStream(stream);
   request.AsyncReadHead([&](RequestImpl *, Exception *e, bool read) {
      result.called = true;
      result.read = read;
      result.error = e ? e->GetMessage() : "";
   });
   return result;
}

TEST(RequestHeadTest, HeadSizeLimitAndEarlyEnds) {
   // The request line with its line end takes 16 bytes, "X: " takes 3 and the closing line ends
   // take 4, so the filler brings the head to exactly kHeadBufferSize.
   std::string filler = "GET / HTTP/1.1\r\nX: " + std::string(20480 - 16 - 3 - 4, 'a') + "\r\n\r\n";
   ASSERT_EQ(filler.size(), 20480u);
   Ref<RequestImpl> fits(new RequestImpl());
   // Split into 9000 and 11480 bytes, so the scan for the end of the head has to carry on across
   // two reads.
   Ref<ScriptedStream> s1(new ScriptedStream({filler.substr(0, 9000), filler.substr(9000)}));
   HeadResult r1 = ReadHead(*fits, s1.GetPtr());
   EXPECT_TRUE(r1.called);
   EXPECT_EQ(r1.error, "");

   // One byte more than the buffer holds, which is enough for the head to be refused.
   std::string over = "GET / HTTP/1.1\r\nX: " + std::string(20480 - 16 - 3 - 4 + 1, 'a') + "\r\n\r\n";
   Ref<RequestImpl> big(new RequestImpl());
   Ref<ScriptedStream> s2(new ScriptedStream({over}));
   EXPECT_EQ(ReadHead(*big, s2.GetPtr()).error, "Request header unexpectedly large");

   Ref<RequestImpl> quiet(new RequestImpl());
   // With no reads scripted the stream ends at once. That is a normal end of a connection: the
   // flag is false and there is no error.
   Ref<ScriptedStream> s3(new ScriptedStream());
   HeadResult r3 = ReadHead(*quiet, s3.GetPtr());
   EXPECT_TRUE(r3.called);
   EXPECT_FALSE(r3.read);
   EXPECT_EQ(r3.error, "");

   Ref<RequestImpl> cut(new RequestImpl());
   // Once some bytes have arrived, the same end is an error, and the message counts them.
   Ref<ScriptedStream> s4(new ScriptedStream({"GET / HT"}));
   EXPECT_EQ(ReadHead(*cut, s4.GetPtr()).error, "The HTTP client closed the stream prematurely after 8 bytes.");

   Ref<RequestImpl> nul(new RequestImpl());
   // The explicit length is needed because a string built from a plain literal would stop at the
   // embedded NUL.
   Ref<ScriptedStream> s5(new ScriptedStream({std::string("GET /\0 HTTP/1.1\r\n\r\n", 20)}));
   EXPECT_EQ(ReadHead(*nul, s5.GetPtr()).error, "invalid value 0 ");
}

// What a look at a connection's first bytes makes of them is what the connection's own reading
// makes of them: the same head end, the same field names, the same body length.
TEST(RequestHeadTest, FramingJudgesTheFirstBytesAsTheHeadIsRead) {
   using F = RequestImpl::Framing;
   // This head is 43 bytes long, so with its 5 body bytes the request needs 48. With "log" only 46
   // are there and the body is still coming; with "login" it is whole.
   const std::string login = "POST /login HTTP/1.1\r\nContent-Length: 5\r\n\r\n";
   struct Case {
      std::string bytes;
      F framing;
      uint64_t needed;
   } cases[] = {
      {"", F::kPartialHead, 0},
      {"POST /x HT", F::kPartialHead, 0},
      {"GET / HTTP/1.1\r\nHost: host-17.example\r\n", F::kPartialHead, 0},
      {"GET / HTTP/1.1\r\n\r\n", F::kWhole, 18},
      {"GET / HTTP/1.1\r\n\r\nGET /next HTTP/1.1\r\n", F::kWhole, 18},
      {login + "log", F::kBodyComing, login.size() + 5},
      {login + "login", F::kWhole, login.size() + 5},
      {"POST / HTTP/1.1\r\ncontent-length:3\r\n\r\nabc", F::kWhole, 40},
      // Refused as soon as the head is read, so no body of theirs is ever waited for.
      {"POST / HTTP/1.1\r\nContent-Length : 4000\r\n\r\n", F::kUnreadable, 0},
      {"POST / HTTP/1.1\r\nTransfer-Encoding\t: chunked\r\n\r\n", F::kUnreadable, 0},
      {"POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n", F::kUnreadable, 0},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", F::kUnreadable, 0},
      {"BREW / HTTP/1.1\r\n\r\n", F::kUnreadable, 0},
      {"GET / HTTP/1.1\r\n  \r\n", F::kUnreadable, 0},
      {std::string("GET /\0 HTTP/1.1\r\n\r\n", 20), F::kUnreadable, 0},
      {"GET / HTTP/1.1\r\nX: " + std::string(20480, 'x'), F::kUnreadable, 0},
      // A chunked body's end is not looked for.
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", F::kUnreadable, 0},
   };
   for (const Case &c : cases) {
      // Starts at a value no case expects, so the check also proves that Frame writes 0 when the
      // head is partial or refused.
      uint64_t needed = 99;
      EXPECT_EQ(RequestImpl::Frame(c.bytes.data(), c.bytes.size(), needed), c.framing) << c.bytes.substr(0, 60);
      EXPECT_EQ(needed, c.needed) << c.bytes.substr(0, 60);
   }
}

// The step must not exceed the 4096-byte buffer. The loop ends on the -1 that marks the end of the
// body, and a broken body throws out of it.
std::string ReadAllSync(Request &request, int32_t step) {
   std::string body;
   char buffer[4096];
   int32_t n;
   while ((n = request.Read(buffer, step)) > 0) {
      body.append(buffer, n);
   }
   return body;
}

// A request whose head was read from the scripted reads; its body follows in them.
Ref<RequestImpl> WithBody(std::deque<std::string> reads, Ref<ScriptedStream> &stream) {
   // Bytes that arrive in the same read as the head are kept by the request, so a body may come
   // partly from there and partly from later reads.
   stream = new ScriptedStream(std::move(reads));
   Ref<RequestImpl> request(new RequestImpl());
   HeadResult result = ReadHead(*request, stream.GetPtr());
   EXPECT_EQ(result.error, "");
   return request;
}

// The cases vary where the reads are cut, how the body is split into chunks and how much is asked
// for at a time. Chunk extensions and trailer lines must be consumed without showing up in the
// body.
TEST(RequestBodyTest, ChunkedAndLengthBodiesReadTheSameSynchronously) {
   const std::string chunkedHead = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
   struct Case {
      std::deque<std::string> reads;
      int32_t step;
   } cases[] = {
      {{chunkedHead + "5\r\nhello\r\n0\r\nX: y\r\n\r\n"}, 4096},
      {{chunkedHead, "5;ext=1\r\nhe", "llo\r\n0\r\n\r\n"}, 2},
      {{chunkedHead + "2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n"}, 1},
      {{"PUT / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhel", "lo"}, 4096},
   };
   for (Case &c : cases) {
      Ref<ScriptedStream> stream;
      Ref<RequestImpl> request = WithBody(c.reads, stream);
      EXPECT_EQ(ReadAllSync(*request, c.step), "hello");
      EXPECT_TRUE(request->IsBodyComplete());
      // The end of the body is reported even for a read of zero bytes, and the null buffer is not
      // touched.
      EXPECT_EQ(request->Read(nullptr, 0), -1);
   }
}

// The two malformed messages differ by their final full stop: one is for a size that is not
// hexadecimal, the other for the 600-digit size line. A complete chunk without the closing zero
// chunk still counts as a premature end.
TEST(RequestBodyTest, BadOrCutBodiesThrowFromReadAndFailAsyncRead) {
   const std::string chunkedHead = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
   struct Case {
      std::string bytes;
      const char *error;
   } cases[] = {
      {chunkedHead + "zz\r\n", "Malformed chunk header"},
      {chunkedHead + std::string(600, '1') + "\r\n", "Malformed chunk header."},
      {chunkedHead + "5\r\nhel", "The HTTP client closed the stream prematurely."},
      {chunkedHead + "5\r\nhello\r\n", "The HTTP client closed the stream prematurely."},
      {"PUT / HTTP/1.1\r\nContent-Length: 9\r\n\r\nhello", "The HTTP client closed the stream prematurely."},
   };
   for (const Case &c : cases) {
      Ref<ScriptedStream> stream;
      Ref<RequestImpl> request = WithBody({c.bytes}, stream);
      EXPECT_EQ(Failure<Exception>([&] { ReadAllSync(*request, 4096); }), c.error) << c.bytes;
      // A failed body must not count as complete, or its leftover bytes would be taken for the
      // next request.
      EXPECT_FALSE(request->IsBodyComplete());
   }
   System::Testing::StreamTestEnvironment env;
   for (const Case &c : cases) {
      Ref<ScriptedStream> stream;
      Ref<RequestImpl> request = WithBody({c.bytes}, stream);
      std::string error;
      std::atomic<bool> done{false};
      std::string body;
      char buffer[64];
      // Declared empty first because step calls it and it passes step on in turn. Both are
      // captured by reference, so it can be filled in afterwards.
      Functor<void> next;
      BodyCompletion step = [&](Request *, Exception *e, int64_t count) {
         if (e || count == 0) {
            error = e ? e->GetMessage() : "";
            // Set after the error text, so the waiting thread finds the text ready once it sees
            // the flag.
            done = true;
            env.Notify();
            return;
         }
         body.append(buffer, count);
         next();
      };
      next = [&] { request->AsyncRead(buffer, sizeof buffer, step); };
      next();
      ASSERT_TRUE(env.WaitFor([&] { return done.load(); }));
      EXPECT_EQ(error, c.error) << c.bytes;
   }
}

TEST(RequestBodyTest, AsyncReadNeverCompletesOnItsOwnStack) {
   System::Testing::StreamTestEnvironment env;
   Ref<ScriptedStream> stream;
   Ref<RequestImpl> request =
      WithBody({"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"}, stream);
   char buffer[16];
   // The completion may run on a pool thread before AsyncRead returns; what must never happen is
   // that it runs on the caller's own stack, so the test compares threads rather than timing.
   const std::thread::id caller = std::this_thread::get_id();
   std::atomic<int> calls{0};
   int64_t count = -1;
   request->AsyncRead(buffer, sizeof buffer, [&](Request *, Exception *, int64_t n) {
      EXPECT_NE(std::this_thread::get_id(), caller);
      // Stored before the counter goes up, because the test reads it as soon as the counter shows
      // 1.
      count = n;
      calls++;
      env.Notify();
   });
   ASSERT_TRUE(env.WaitFor([&] { return calls.load() == 1; }));
   // The read returns with the one chunk available instead of waiting to fill all 16 bytes.
   EXPECT_EQ(count, 5);
   EXPECT_EQ(std::string(buffer, 5), "hello");
}

// One scripted read carries four requests. After the first body, "ok", the rest starting at "GET
// /2" is pending; it seeds the second request, and so on down the line.
TEST(RequestBodyTest, BytesAfterTheBodyGoToTheNextRequest) {
   System::Testing::StreamTestEnvironment env;
   Ref<ScriptedStream> stream(
      new ScriptedStream({"PUT /1 HTTP/1.1\r\nContent-Length: 2\r\n\r\nokGET /2 HTTP/1.1\r\n\r\nPUT /3 HTTP/1.1\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\nGET /4 HTTP/1.0\r\n\r\n"}));
   std::string pending;
   std::vector<std::string> seen;
   for (int i = 0; i < 4; ++i) {
      Ref<RequestImpl> request(new RequestImpl());
      request->SetStream(stream.GetPtr(), pending);
      std::string error = "not called";
      std::atomic<bool> done{false};
      std::atomic<bool> calledInside{false};
      const std::thread::id caller = std::this_thread::get_id();
      request->AsyncReadHead([&](RequestImpl *, Exception *e, bool) {
         error = e ? e->GetMessage() : "";
         calledInside = std::this_thread::get_id() == caller;
         done = true;
      });
      ASSERT_TRUE(env.WaitFor([&] { return done.load(); }));
      // A head found in what was left over completes on a pool thread, never on the caller's
      // stack. (The scripted stream itself completes its reads at once.)
      EXPECT_EQ(calledInside.load(), pending.empty());
      ASSERT_EQ(error, "") << i;
      seen.push_back(request->GetPath() + ":" + ReadAllSync(*request, 4096));
      // Has to hold before TakePending: until the body is consumed, the bytes still held belong to
      // this request.
      ASSERT_TRUE(request->IsBodyComplete());
      pending = request->TakePending();
   }
   EXPECT_EQ(seen, (std::vector<std::string>{"/1:ok", "/2:", "/3:x", "/4:"}));
   // Proves that the last three heads and the bodies came from bytes already received, without
   // another read on the stream.
   EXPECT_EQ(stream->readCalls, 1);
}

}  // namespace
}  // namespace Brask::Http

namespace Brask::Http {
namespace {

class RequestOverTcpTest : public ::testing::Test {
protected:
   // Reads the next head from the stream and waits for it.
   Ref<RequestImpl> NextHead(System::Stream *stream, const std::string &pending = {}) {
      Ref<RequestImpl> request(new RequestImpl());
      request->SetStream(stream, pending);
      // Shared state, because the completion may still run after a wait that timed out, when this
      // function's locals are gone.
      auto done = std::make_shared<std::atomic<bool>>(false);
      auto error = std::make_shared<std::string>("not called");
      request->AsyncReadHead([done, error, this](RequestImpl *, Exception *e, bool) {
         *error = e ? e->GetMessage() : "";
         done->store(true);
         env.Notify();
      });
      // An EXPECT, since the ASSERT macros return without a value and cannot be used in a function
      // that returns one.
      EXPECT_TRUE(env.WaitFor([&] { return done->load(); }));
      EXPECT_EQ(*error, "");
      return request;
   }

   std::string ReadAllAsync(Request *request) {
      auto body = std::make_shared<std::string>();
      auto done = std::make_shared<std::atomic<bool>>(false);
      auto error = std::make_shared<std::string>();
      auto buffer = std::make_shared<std::vector<char>>(3000);
      // Allocated before it is filled so that the lambda can hold a pointer to its own functor for
      // the next read. That makes a reference cycle, which the assignment of nullptr after the
      // wait breaks; without it the functor and the buffer would leak.
      auto step = std::make_shared<BodyCompletion>();
      *step = [=, this](Request *r, Exception *e, int64_t count) {
         if (e || count == 0) {
            *error = e ? e->GetMessage() : "";
            done->store(true);
            env.Notify();
            return;
         }
         body->append(buffer->data(), count);
         r->AsyncRead(buffer->data(), buffer->size(), *step);
      };
      request->AsyncRead(buffer->data(), buffer->size(), *step);
      EXPECT_TRUE(env.WaitFor([&] { return done->load(); }));
      *step = nullptr;
      EXPECT_EQ(*error, "");
      return *body;
   }

   // The fixed seed gives the same bytes on every run. Random data can contain CR, LF and NUL,
   // which the body reader has to pass through as they are.
   static std::string WriteRandomFile(const std::string &path, size_t size) {
      std::mt19937 random(42);
      std::string data(size, '\0');
      for (char &c : data) {
         c = static_cast<char>(random());
      }
      // The temporary stream is closed at the end of this statement, so the file is complete
      // before curl opens it.
      std::ofstream(path, std::ios::binary) << data;
      return data;
   }

   // Must stay ahead of the listener, which is constructed from it and destroyed before it.
   System::Testing::StreamTestEnvironment env;
   Testing::LoopbackListener listener{env};
};

TEST_F(RequestOverTcpTest, CurlChunkedUploadReadsBackByteIdentical) {
   // The process id keeps test runs that share a temporary directory from overwriting each other's
   // file.
   std::string path = ::testing::TempDir() + "/upload-" + std::to_string(::getpid());
   std::string data = WriteRandomFile(path, 150000);
   for (bool async : {false, true}) {
      // The empty Expect header stops curl from asking for "100-continue", which nobody here would
      // answer. The other header makes it send the file in chunks instead of with a length.
      Testing::Command curl("curl -s --max-time 60 -H 'Transfer-Encoding: chunked' -H 'Expect:' --data-binary @" +
                            path + " " + listener.Url("/upload"));
      Ref<System::Stream> stream = listener.Accept();
      ASSERT_TRUE(stream);
      Ref<RequestImpl> request = NextHead(stream.GetPtr());
      EXPECT_EQ(request->GetMethod(), kMethodPost);
      EXPECT_TRUE(request->IsChunked());
      std::string body = async ? ReadAllAsync(request.GetPtr()) : ReadAllSync(*request, 4096);
      // Compared inside EXPECT_TRUE so that a mismatch prints the size and not 150000 bytes of
      // binary data.
      EXPECT_TRUE(body == data) << "async " << async << ": " << body.size() << " bytes";
      EXPECT_TRUE(request->IsBodyComplete());
      // No response is ever sent, so closing the connection is what lets curl finish. Waiting for
      // it first would last until its time limit.
      stream->Close();
      curl.Wait();
   }
   std::remove(path.c_str());
}

// The telnet scheme makes curl pass its input through as raw bytes, so both requests reach the
// server just as printf wrote them.
TEST_F(RequestOverTcpTest, TwoRequestsInOneWriteAreReadInOrder) {
   Testing::Command client(
      "printf 'PUT /first HTTP/1.1\\r\\nContent-Length: 3\\r\\n\\r\\nabcGET /second HTTP/1.1\\r\\n\\r\\n'"
      " | curl -s --max-time 20 telnet://127.0.0.1:" +
      std::to_string(listener.Port()));
   Ref<System::Stream> stream = listener.Accept();
   Ref<RequestImpl> first = NextHead(stream.GetPtr());
   EXPECT_EQ(first->GetPath(), "/first");
   EXPECT_EQ(ReadAllSync(*first, 4096), "abc");
   // Taken after the body is read, this holds whatever arrived beyond "abc". If the second head is
   // not all there yet, NextHead reads the rest from the stream.
   std::string pending = first->TakePending();
   Ref<RequestImpl> second = NextHead(stream.GetPtr(), pending);
   EXPECT_EQ(second->GetPath(), "/second");
   stream->Close();
   client.Wait();
}

}  // namespace
}  // namespace Brask::Http
