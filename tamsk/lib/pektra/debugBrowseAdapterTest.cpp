/*
 * Drives the object browser over real HTTP: a fixture serves three test objects through an adapter
 * listening on loopback, curl sends the requests, and the tests search the raw heads and bodies
 * that come back. Start() builds the objects and starts the adapter, so settings that a test
 * changes in the config must be in place before it. The first Get() logs in and keeps the session
 * cookie; later requests, the nonce lookup and the form posts build on that cookie. Method calls
 * end in TestItem, whose counters show whether a request really ran something. Two tests do
 * without a running adapter: one checks script escaping, the other the default access check.
 */
#include "tamsk/lib/pektra/debugBrowseAdapter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <unistd.h>

#include "browsetest/browsetestTypes.h"
#include "pektl/pektlTypes.h"
#include "tamsk/lib/brask/http/httpSession.h"
#include "tamsk/lib/brask/http/httpTestSupport.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/system/systemFactory.h"
#include "tamsk/lib/pektra/localAdapterServer.h"
#include "tamsk/lib/pektra/propertyProvider.h"
#include "tamsk/lib/public/pektra/version.h"

namespace Pektra {
namespace {

using Brask::Http::Testing::Command;

// A served object whose property values and method outcomes the test sets.
class TestItem : public Browsetest::Item, public ManagedObjectImpl {
public:
   explicit TestItem(const std::string &id) : ManagedObjectImpl(id) {}

   // An empty name leaves the result unset instead of returning an empty string. Start() names
   // host-1 but not vm-42, so links to host-1 can carry a name suffix.
   void GetName(Optional<std::string> &result) override {
      if (!name.empty()) {
         result = name;
      }
   }
   void IsZFlag(bool &result) override { result = true; }
   void GetCount(int32_t &result) override { result = 7; }
   void GetText(Optional<std::string> &result) override { result = text; }
   // Leaves the optional untouched, which the object page must show as the word Unset.
   void GetUnset(Optional<std::string> &) override {}
   void GetWhen(Optional<Brask::DateTime> &) override {}
   void GetMode(Optional<Browsetest::Mode> &result) override { result = Browsetest::Mode::manual; }
   void GetNumbers(Brask::Ref<Array<int32_t>> &result) override { result = numbers; }
   // A present array without elements, unlike the null reference GetPeers leaves behind. The page
   // shows it as a blank cell, not as Unset.
   void GetEmpty(Brask::Ref<Array<int32_t>> &result) override { result = new Array<int32_t>(); }
   void GetModes(Brask::Ref<Array<Browsetest::Mode>> &result) override {
      result = new Array<Browsetest::Mode>({Browsetest::Mode::auto_});
   }
   void GetPeer(Brask::Ref<MoRef> &result) override { result = peer; }
   // Stays null; the page test checks that the type column still reads
   // ManagedObjectReference:Item[].
   void GetPeers(Brask::Ref<DataArray<MoRef>> &) override {}
   void GetSpec(Brask::Ref<Browsetest::Spec> &result) override { result = spec; }
   void GetByInt(Brask::Ref<DataArray<Browsetest::IntKeyed>> &result) override { result = byInt; }
   void GetByText(Brask::Ref<DataArray<Browsetest::TextKeyed>> &result) override { result = byText; }
   void GetByRef(Brask::Ref<DataArray<Browsetest::RefKeyed>> &result) override { result = byRef; }
   void GetPlain(Brask::Ref<DataArray<Browsetest::Plain>> &result) override { result = plain; }
   void GetAnything(Brask::Ref<Any> &) override {}
   // Belongs to a later version than the one the adapter is created with, so the plain object page
   // must omit it while the pektl page lists it.
   void GetLater(Optional<std::string> &result) override { result = std::string("later-value"); }

   void Ping() override { ++pings; }
   void Echo(const std::string &t, std::string &result) override { result = "echo:" + t; }
   // Returns a plus the sum of values, so a = 5 with values 2 and 3 gives 10, and a = 5 with no
   // elements gives 5. Since null and an empty array yield the same sum, addValuesGiven records
   // which of the two arrived.
   void Add(int32_t a, Array<int32_t> *values, int32_t &result) override {
      addValuesGiven = values != nullptr;
      result = a;
      if (values) {
         for (int32_t v : values->GetValues()) {
            result += v;
         }
      }
   }
   // Hands the parsed argument straight back, so the result page shows what the posted XML was
   // turned into.
   void Apply(Browsetest::Spec *s, Browsetest::Chain *, const Optional<Browsetest::Mode> &,
              Brask::Ref<Browsetest::Spec> &result) override {
      result = s;
   }
   // Fails by throwing a fault instead of returning, with a property path set so that the test can
   // look for fault details on the result page.
   void Fail() override {
      Brask::Ref<Fault::InvalidArgument> fault(new Fault::InvalidArgument());
      fault->invalidProperty = PropertyPath("vm-42");
      fault->ThrowFault();
   }

   // The plain fields below are filled in by Start() before the adapter runs, and the getters read
   // them without a lock. Set them before requests can arrive.
   std::string name;
   std::string text;
   Brask::Ref<Array<int32_t>> numbers;
   Brask::Ref<MoRef> peer;
   Brask::Ref<Browsetest::Spec> spec;
   Brask::Ref<DataArray<Browsetest::IntKeyed>> byInt;
   Brask::Ref<DataArray<Browsetest::TextKeyed>> byText;
   Brask::Ref<DataArray<Browsetest::RefKeyed>> byRef;
   Brask::Ref<DataArray<Browsetest::Plain>> plain;
   // Atomic because the value changes while a request is being served and is read from the test
   // body. It tells an executed call from one that was merely answered.
   std::atomic<int> pings{0};
   std::atomic<bool> addValuesGiven{false};
};

// One curl answer taken apart. The status stays 0 when no usable status line came back, so a
// failed connection cannot pass for an HTTP answer.
struct Reply {
   int status = 0;
   std::string head;
   std::string body;
   std::string cookie;  // velmor_debug_session=... when one was issued
};

// Stored in the password field of vm-42's spec; the page tests search whole bodies for this exact
// text to prove that it does not leak into tables or XML islands.
const char kSecret[] = "hunter2-secret";

// Fixture that owns the config, session map, object server and adapter of one test. A test may
// adjust config and logger first, then calls Start(), then sends requests. The default-access test
// skips Start() and sets up the socket and adapter itself.
class DebugBrowser : public ::testing::Test {
protected:
   DebugBrowser() {
      Brask::Service::CreateScratchConfig(config);
      config->GetRootView(root);
      // Session cookies travel over the test's plain HTTP.
      root->SetBool("brask/http/secureSessionCookie", false);
      // Created after the cookie setting has been written, because the map is given this same
      // config.
      sessions = new Brask::Http::HttpSessionMap(pool.GetPtr(), config.GetPtr());
   }
   ~DebugBrowser() override {
      // The teardown order matters: stop taking requests, wait until the last connection is gone,
      // and then unregister the objects and the server those requests may still be using. The null
      // check covers a test that ends before the adapter was created.
      if (adapter) {
         adapter->Stop();
      }
      EXPECT_TRUE(env.WaitFor([] { return Brask::Http::HttpConnection::GetLiveCount() == 0; }));
      for (auto &entry : objects) {
         server->UnregisterObject(entry.second.GetPtr());
      }
      SetAdapterServer(nullptr);
      pool->UnregisterAll();
   }

   // The map entry holds a reference, so the returned raw pointer stays usable for as long as the
   // entry does. The same map answers the resolver and drives unregistration, so use each id once.
   TestItem *AddItem(const std::string &id) {
      Brask::Ref<TestItem> item(new TestItem(id));
      objects[id] = item;
      server->RegisterObject(item.GetPtr());
      return item.GetPtr();
   }

   void Start() {
      SetAdapterServer(server.GetPtr());
      TestItem *host = AddItem("host-1");
      host->name = "host-1";
      TestItem *item = AddItem("vm-42");
      item->text = "a<b\nc";
      // Six elements are one more than the page shows at first: 1 to 5 are visible and 6 starts
      // the hidden part behind the "(more...)" link.
      item->numbers = new Array<int32_t>({1, 2, 3, 4, 5, 6});
      MoRef::Get(item->peer, GetType<Browsetest::Item>(), "host-1");
      item->spec = new Browsetest::Spec();
      item->spec->zeta = "z";
      item->spec->password = std::string(kSecret);
      item->byInt = new DataArray<Browsetest::IntKeyed>();
      Brask::Ref<Browsetest::IntKeyed> k3(new Browsetest::IntKeyed());
      k3->key = 3;
      item->byInt->Append(k3.GetPtr());
      item->byText = new DataArray<Browsetest::TextKeyed>();
      Brask::Ref<Browsetest::TextKeyed> tk(new Browsetest::TextKeyed());
      tk->key = std::string("k");
      // Its key is left unset on purpose; the page must label this element byText[<Unset>] next to
      // byText["k"].
      Brask::Ref<Browsetest::TextKeyed> tu(new Browsetest::TextKeyed());
      item->byText->Append(tk.GetPtr());
      item->byText->Append(tu.GetPtr());
      item->byRef = new DataArray<Browsetest::RefKeyed>();
      Brask::Ref<Browsetest::RefKeyed> rk(new Browsetest::RefKeyed());
      MoRef::Get(rk->key, GetType<Browsetest::Item>(), "host-1");
      item->byRef->Append(rk.GetPtr());
      // These elements are addressed by position: the object page links to the array as a whole,
      // and the array's own page labels them [0] and [1].
      item->plain = new DataArray<Browsetest::Plain>();
      for (int i = 0; i < 2; ++i) {
         Brask::Ref<Browsetest::Plain> p(new Browsetest::Plain());
         p->value = "plain-" + std::to_string(i);
         item->plain->Append(p.GetPtr());
      }
      // An id with a slash, a space, an angle bracket and both kinds of quote, to exercise URL,
      // HTML and JavaScript escaping. It can be resolved but is not a root, so the home page still
      // counts two objects.
      AddItem("a/b c<'\"");

      Brask::System::GetSystemFactory()->CreateTCPServerSocket(&socket);
      // The port is known only once the socket listens, and Url() needs it, so this comes before
      // any request.
      port = Brask::Http::Testing::ListenOnLoopback(socket.GetPtr());
      CreateDebugBrowseAdapter(logger.GetPtr(), server.GetPtr(), socket.GetPtr(),
                               GetVersion("browsetest.version.version0"), "/mobravik", adapter, config.GetPtr(),
                               sessions.GetPtr());
      DebugBrowseRoots roots{objects["host-1"].GetPtr(), objects["vm-42"].GetPtr()};
      adapter->Initialize(
         roots,
         [](const std::string &user, const std::string &password) {
            if (user != "admin" || password != "pass-17") {
               return false;
            }
            // The login callback runs inside the request's activation, which is how it reaches the
            // session. The data stored here is what makes the root-access check below succeed, on
            // this request and on later ones with the same cookie.
            GetCurrentActivation()->GetSession()->SetAuthData(
               new Brask::Authorize::AuthorizeSessionObject(new Brask::Authorize::UserData("admin", 0), true));
            return true;
         },
         [this](Brask::Session *session) {
            // Clearing the authentication data undoes what the login callback did; the counter
            // lets a test check that logout ran exactly once.
            ++logouts;
            session->SetAuthData(nullptr);
         },
         [this](const std::string &moid, Brask::Ref<ManagedObject> &out) {
            // Returning false for an unknown id is what leads to the 404 answer.
            auto found = objects.find(moid);
            if (found == objects.end()) {
               return false;
            }
            out = found->second.GetPtr();
            return true;
         },
         [](Brask::Session *session) { return session->IsAuthenticated(); });
      // Comes last, when objects, callbacks and roots are all in place, since requests can arrive
      // from here on.
      adapter->Start();
   }

   // The single quotes belong to the result: the command goes through a shell, where a bare & in
   // the query would end it. A quote inside the path must therefore be written as %27.
   std::string Url(const std::string &pathAndQuery) {
      return "'http://127.0.0.1:" + std::to_string(port) + pathAndQuery + "'";
   }

   // curl with the given options; the reply's head and body split.
   Reply Curl(const std::string &options) {
      // -i puts the reply's head in front of the body, and the time limit keeps a stuck server
      // from hanging the test. Redirects are not followed, so the logout test can see the 303
      // itself.
      std::string out = Command("curl -s -i --max-time 30 " + options).Wait();
      Reply reply;
      size_t end = out.find("\r\n\r\n");
      reply.head = out.substr(0, end);
      reply.body = end == std::string::npos ? std::string() : out.substr(end + 4);
      // In "HTTP/1.1 200 OK" the code starts at offset 9, and atoi stops at the space after it. A
      // shorter head has no full status code and leaves 0.
      if (reply.head.size() > 12) {
         reply.status = std::atoi(reply.head.c_str() + 9);
      }
      size_t cookie = reply.head.find("velmor_debug_session=");
      if (cookie != std::string::npos) {
         // Cuts at the first attribute or line end: "velmor_debug_session=abc; Path=/" becomes
         // "velmor_debug_session=abc", which can be passed to curl's -b as it is.
         reply.cookie = reply.head.substr(cookie, reply.head.find_first_of(";\r", cookie) - cookie);
      }
      return reply;
   }

   // Logs in once; later calls reuse the session cookie.
   Reply Get(const std::string &pathAndQuery) {
      if (session.empty()) {
         // The credentials go along on this one request. Later calls send just the cookie, so
         // their success also shows that the session carries the login.
         Reply first = Curl("-u admin:pass-17 " + Url(pathAndQuery));
         session = first.cookie;
         EXPECT_FALSE(session.empty()) << first.head;
         return first;
      }
      return Curl("-b '" + session + "' " + Url(pathAndQuery));
   }

   // The session's nonce, as the method page carries it.
   std::string Nonce(const std::string &moid, const std::string &method) {
      // Goes through Get(), so it logs in if that has not happened yet. The ids are pasted into
      // the query unchanged and must already be URL-encoded. The nonce belongs to the session, not
      // the method: one read from the echo page also serves ping, add and apply.
      Reply page = Get("/mobravik/?moid=" + moid + "&method=" + method);
      const std::string marker = "name=\"velmor-session-nonce\" type=\"hidden\" value=\"";
      size_t at = page.body.find(marker);
      EXPECT_NE(at, std::string::npos) << page.body;
      at += marker.size();
      return page.body.substr(at, page.body.find('"', at) - at);
   }

   // Posts the fields (name, text) url-encoded by curl.
   Reply Post(const std::string &pathAndQuery, const std::vector<std::pair<std::string, std::string>> &fields) {
      // Sends no credentials, so a Get() or Nonce() must have filled the session cookie before.
      std::string options = "-b '" + session + "'";
      for (const auto &field : fields) {
         // Each text travels in a file of its own, so quotes, newlines and markup need no shell
         // quoting. The process id and the counter keep the names apart. The stream is a temporary
         // that closes at the end of its statement, so the text is on disk before curl reads it.
         std::string file =
            ::testing::TempDir() + "/field-" + std::to_string(::getpid()) + "-" + std::to_string(fileCount++);
         std::ofstream(file) << field.second;
         options += " --data-urlencode '" + field.first + "@" + file + "'";
      }
      return Curl(options + " " + Url(pathAndQuery));
   }

   // Counts matches that do not overlap, since each search resumes behind the previous match: "aa"
   // occurs twice in "aaaa". The searched text must not be empty, or the position would not
   // advance.
   static size_t Count(const std::string &text, const std::string &what) {
      size_t n = 0;
      for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
         ++n;
      }
      return n;
   }

   // Declared first and therefore destroyed last, after the adapter, socket and sessions below.
   Brask::System::Testing::StreamTestEnvironment env;
   Brask::Service::LogCapture capture{{"DebugBrowser"}};
   Brask::Ref<Brask::Service::Logger> logger = Brask::Service::CreateLogger("DebugBrowser");
   Brask::Ref<Brask::Service::Config> config;
   Brask::Ref<Brask::Service::Config::View> root;
   Brask::Ref<Brask::Http::Testing::MemorySessionPool> pool{new Brask::Http::Testing::MemorySessionPool()};
   Brask::Ref<Brask::Http::HttpSessionMap> sessions;
   Brask::Ref<LocalAdapterServer> server{new LocalAdapterServer()};
   std::map<std::string, Brask::Ref<TestItem>> objects;
   Brask::Ref<Brask::System::TCPServerSocket> socket;
   Brask::Ref<DebugBrowseAdapter> adapter;
   int port = 0;
   std::atomic<int> logouts{0};
   int fileCount = 0;
   // Empty until the first Get() logs in. It is not cleared on logout, which lets a test present
   // the old cookie again.
   std::string session;
};

TEST_F(DebugBrowser, FrameLogoutPagesLoginAndStatusAnswers) {
   Start();
   // The finish page is fetched without credentials or cookie: it must answer someone who has just
   // logged out, and it must not open a new session for them.
   Reply finish = Curl(Url("/mobravik/logout/finish"));
   EXPECT_EQ(finish.status, 200);
   EXPECT_NE(finish.head.find("Content-Type: text/html"), std::string::npos) << finish.head;
   EXPECT_EQ(finish.body.size(), 369u);
   EXPECT_EQ(finish.body.rfind("<!DOCTYPE HTML PUBLIC", 0), 0u);
   EXPECT_TRUE(finish.cookie.empty());
   Reply head = Curl("-I " + Url("/mobravik/logout/finish"));
   EXPECT_EQ(head.status, 200);
   // HEAD has to announce the same 369 bytes that GET delivered, but send no body.
   EXPECT_NE(head.head.find("Content-Length: 369"), std::string::npos) << head.head;
   EXPECT_TRUE(head.body.empty());

   // This login has to come before the limit is lowered, so that the one remaining slot is already
   // taken.
   EXPECT_EQ(Get("/mobravik").status, 200);
   // With the only session slot held by a logged-in user no session can be had for a newcomer.
   Brask::Http::SessionMapSettings settings = sessions->GetSettings();
   settings.maxSessionCount = 1;
   sessions->SetSettings(settings);
   EXPECT_EQ(Curl(Url("/mobravik")).status, 503);
   EXPECT_EQ(Get("/mobravik").status, 200) << "the logged-in session goes on";
   // Room for new sessions again; without it the anonymous requests below would get 503 instead of
   // the 401 they are meant to check.
   settings.maxSessionCount = 500;
   sessions->SetSettings(settings);

   // Missing and wrong credentials must get the same answer, including the header that makes a
   // client ask for a login.
   for (const char *credentials : {"", "-u admin:wrong "}) {
      Reply refused = Curl(credentials + Url("/mobravik"));
      EXPECT_EQ(refused.status, 401) << credentials;
      EXPECT_NE(refused.head.find("WWW-Authenticate: Basic realm=\"Velmor Tolvar API Browser\""), std::string::npos);
   }
   EXPECT_EQ(Get("/mobravik/?moid=nosuch").status, 404);
   EXPECT_EQ(Get("/mobravik/?moid=vm-42&method=nosuch").status, 404);
   EXPECT_EQ(Post("/mobravik/?moid=vm-42&method=nosuch", {{"a", "1"}}).status, 404);
   EXPECT_EQ(Post("/mobravik/logout", {{"a", "1"}}).status, 404) << "POST knows no logout";

   // A body of exactly the limit passes, one byte more is refused.
   std::string nonce = "velmor-session-nonce=" + Nonce("vm-42", "ping") + "&pad=";
   for (size_t extra : {0, 1}) {
      std::string file = ::testing::TempDir() + "/big-" + std::to_string(::getpid());
      // The default limit is 1024 KB, or 1048576 bytes. The prefix and the padding add up to
      // exactly that for extra = 0 and to 1048577 for extra = 1.
      std::ofstream(file) << nonce << std::string(1024 * 1024 - nonce.size() + extra, 'x');
      Reply big = Curl("-b '" + session + "' --data-binary @" + file + " " + Url("/mobravik/?moid=vm-42&method=ping"));
      EXPECT_EQ(big.status, extra == 0 ? 200 : 400) << extra;
      std::remove(file.c_str());
   }
   // Of the two large posts just the accepted one reached the object.
   EXPECT_EQ(objects["vm-42"]->pings.load(), 1);

   Reply logout = Get("/mobravik/logout");
   EXPECT_EQ(logout.status, 303);
   EXPECT_NE(logout.head.find("Location: /mobravik/logout/finish"), std::string::npos) << logout.head;
   EXPECT_EQ(logouts.load(), 1);
   EXPECT_EQ(Curl("-b '" + session + "' " + Url("/mobravik")).status, 401) << "the old cookie is gone";
}

TEST_F(DebugBrowser, HomeAndObjectPagesRenderEveryValueEscaped) {
   Start();
   Reply home = Get("/mobravik/");
   ASSERT_EQ(home.status, 200);
   // One match for each of the two roots handed to Initialize.
   EXPECT_EQ(Count(home.body, "Managed Object ID: <strong>"), 2u);
   EXPECT_EQ(Count(home.body, "<xml id=\"objData\">"), 1u);
   EXPECT_EQ(home.body.find(kSecret), std::string::npos);

   std::string page = Get("/mobravik/?moid=vm-42").body;
   // Byte order: upper case first; the later version's property is left out.
   size_t text = page.find(">Text<"), anything = page.find(">anything<"), zflag = page.find(">zFlag<");
   EXPECT_LT(text, anything);
   EXPECT_LT(anything, zflag);
   EXPECT_EQ(page.find(">later<"), std::string::npos);
   EXPECT_NE(page.find("<td class=\"c2\">unset</td><td class=\"c1\">string</td><td>Unset</td>"), std::string::npos);
   EXPECT_NE(page.find("<td class=\"c2\">empty</td><td class=\"c1\">int[]</td><td></td>"), std::string::npos);
   EXPECT_NE(page.find("<td class=\"c2\">peers</td><td class=\"c1\">ManagedObjectReference:Item[]</td>"),
             std::string::npos);
   EXPECT_NE(page.find("a&lt;b<br />c"), std::string::npos);
   EXPECT_EQ(Count(page, "(more...)</a>"), 1u);
   // The hidden part begins with 6, which proves that the first five elements are in the visible
   // part.
   EXPECT_NE(page.find("<tbody style=\"display:none;\"><tr><td class=\"clean\">6</td></tr>"), std::string::npos);
   EXPECT_NE(page.find("<a href=\"/mobravik/?moid=host-1\">host-1</a> (host-1)"), std::string::npos);
   EXPECT_NE(page.find(">byInt[3]</a>"), std::string::npos);
   EXPECT_NE(page.find(">byText[&quot;k&quot;]</a>"), std::string::npos);
   EXPECT_NE(page.find(">byText[&lt;Unset&gt;]</a>"), std::string::npos);
   EXPECT_NE(page.find(">byRef[&quot;host-1&quot;]</a>"), std::string::npos);
   EXPECT_NE(page.find("<a href=\"/mobravik/?moid=vm-42&amp;doPath=spec\">spec</a>"), std::string::npos);
   EXPECT_NE(page.find("<a href=\"/mobravik/?moid=vm-42&amp;doPath=plain\">plain</a>"), std::string::npos);
   EXPECT_NE(page.find(">manual<"), std::string::npos);
   // Accepts a void cell with or without attributes on its tag: an exact match yields 0, otherwise
   // the looser search decides.
   EXPECT_NE(page.find("<td>void</td>") == std::string::npos ? page.find(">void</td>") : 0, std::string::npos);
   EXPECT_EQ(page.find(kSecret), std::string::npos);
   EXPECT_EQ(Count(page, "<xml id=\"objData\">"), 1u);

   // The flag counts by its presence, without a value. This view keeps the declared order,
   // includes the later version's property and has no XML island.
   std::string pektl = Get("/mobravik/?moid=vm-42&pektl").body;
   EXPECT_LT(pektl.find(">zFlag<"), pektl.find(">Text<")) << "declared order";
   EXPECT_NE(pektl.find(">later<"), std::string::npos);
   EXPECT_EQ(pektl.find("objData"), std::string::npos);
   EXPECT_NE(pektl.find("browsetest.Item"), std::string::npos);

   std::string spec = Get("/mobravik/?moid=vm-42&doPath=spec").body;
   EXPECT_NE(spec.find("Data Object Type: <strong>Spec</strong>"), std::string::npos);
   EXPECT_NE(spec.find("(not shown)"), std::string::npos);
   EXPECT_EQ(spec.find(kSecret), std::string::npos) << "neither in the table nor in the island";
   EXPECT_NE(spec.find("<dataObject"), std::string::npos);
   std::string plain = Get("/mobravik/?moid=vm-42&doPath=plain").body;
   EXPECT_NE(plain.find("<td class=\"c2\">[0]</td>"), std::string::npos) << plain;
   EXPECT_NE(plain.find("<td class=\"c2\">[1]</td>"), std::string::npos);
   EXPECT_NE(plain.find("plain-1"), std::string::npos);

   // The query decodes to the odd id from Start(). The heading must show it HTML-escaped, and the
   // raw sequence of bracket and quote must appear nowhere on the page.
   std::string odd = Get("/mobravik/?moid=a%2Fb%20c%3C%27%22").body;
   EXPECT_NE(odd.find("Managed Object ID: <strong>a/b c&lt;'&quot;</strong>"), std::string::npos);
   EXPECT_EQ(odd.find("c<'"), std::string::npos);
   // In the script call the moid is a JavaScript string, then HTML-escaped.
   EXPECT_NE(odd.find("openMethodInvocationWindow('/mobravik','a/b\\x20c\\x3c\\x27\\x22','add', false)"),
             std::string::npos);
}

TEST_F(DebugBrowser, SettingsTurnNamesOffAndLowerThePostLimit) {
   // Settings are read when the adapter is initialized, so they are written before Start(). The
   // log level is raised early for the same reason, as the limit is logged during startup.
   root->SetBool("pektra/mob/displayObjectName", false);
   root->SetLong("pektra/mob/maxPostRequestSizeKB", 1);
   logger->level = Brask::Service::kLogVerbose;
   Start();
   bool logged = false;
   for (const auto &record : capture.Records()) {
      logged = logged || record.text == "Max POST request size: 1 KB";
   }
   EXPECT_TRUE(logged);
   std::string page = Get("/mobravik/?moid=vm-42").body;
   // The cell closes right after the link, where the default setting would add " (host-1)".
   EXPECT_NE(page.find("<a href=\"/mobravik/?moid=host-1\">host-1</a></td>"), std::string::npos) << "no name suffix";
   std::string nonce = Nonce("vm-42", "echo");
   EXPECT_EQ(Post("/mobravik/?moid=vm-42&method=echo", {{"velmor-session-nonce", nonce}, {"text", "x"}}).status, 200);
   // 1100 characters alone exceed the 1 KB limit of 1024 bytes, whatever the nonce adds; the short
   // post above stays under it.
   EXPECT_EQ(
      Post("/mobravik/?moid=vm-42&method=echo", {{"velmor-session-nonce", nonce}, {"text", std::string(1100, 'x')}})
         .status,
      400);
}

// Quotes, backslash, angle brackets and line breaks become \x escapes. The percent sign does too:
// "a%27b" turns into "a\x2527b", leaving no %27 that a later URL decoding could turn into a quote.
// Bytes of non-ASCII characters pass unchanged.
TEST(DebugBrowseText, ScriptArgumentsCannotLeaveTheirString) {
   struct Case {
      const char *text;
      const char *escaped;
   } cases[] = {
      {"vm-42/a.b_c~d:e@f,g", "vm-42/a.b_c~d:e@f,g"}, {"a%27b", "a\\x2527b"},     {"</script>", "\\x3c/script\\x3e"},
      {"x'y\\z\n\"", "x\\x27y\\x5cz\\x0a\\x22"},      {"h\xc3\xa9", "h\xc3\xa9"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(JavaScriptEscape(c.text), c.escaped) << c.text;
   }
}

// Uses the Initialize overload without an access callback, which Start() avoids. The fixture
// installs neither an authorization manager nor a privilege checker, so the call must throw rather
// than run without a check.
TEST_F(DebugBrowser, TheDefaultAccessCheckNeedsTheProcessWideAuthorization) {
   Brask::System::GetSystemFactory()->CreateTCPServerSocket(&socket);
   port = Brask::Http::Testing::ListenOnLoopback(socket.GetPtr());
   CreateDebugBrowseAdapter(logger.GetPtr(), server.GetPtr(), socket.GetPtr(),
                            GetVersion("browsetest.version.version0"), "/mobravik", adapter, config.GetPtr(),
                            sessions.GetPtr());
   EXPECT_THROW(adapter->Initialize(
                   {}, [](const std::string &, const std::string &) { return true; }, [](Brask::Session *) {},
                   [](const std::string &, Brask::Ref<ManagedObject> &) { return false; }),
                Brask::InvalidStateException);
}

// Python's own HTML parser reads the method page's form.
std::string ParseForm(const std::string &html) {
   // Prints one line per form, input, textarea and h1, with entities decoded and values in
   // Python's repr form, so tests compare what a browser would see instead of the markup. Text is
   // collected until the end tag because the parser may deliver it in pieces. The script sits in
   // single shell quotes and so uses double quotes throughout. Each call overwrites the same file,
   // which is fine since Wait() returns before the next one.
   std::string file = ::testing::TempDir() + "/page-" + std::to_string(::getpid()) + ".html";
   std::ofstream(file) << html;
   return Command(
             "python3 -c '"
             "import html.parser,sys\n"
             "class P(html.parser.HTMLParser):\n"
             "  def __init__(s):\n"
             "    super().__init__(); s.area=None\n"
             "  def handle_starttag(s,t,a):\n"
             "    a=dict(a)\n"
             "    if t==\"form\": print(\"form\",a[\"action\"])\n"
             "    if t==\"input\": print(\"input\",a[\"name\"],a.get(\"type\"),repr(a.get(\"value\")))\n"
             "    if t==\"textarea\": s.area=a[\"name\"]; s.text=\"\"\n"
             "    if t==\"h1\": s.h1=\"\"\n"
             "  def handle_data(s,d):\n"
             "    if s.area: s.text+=d\n"
             "    if hasattr(s,\"h1\") and s.h1 is not None: s.h1+=d\n"
             "  def handle_endtag(s,t):\n"
             "    if t==\"textarea\": print(\"textarea\",s.area,repr(s.text)); s.area=None\n"
             "    if t==\"h1\": print(\"h1\",s.h1); s.h1=None\n"
             "P().feed(open(sys.argv[1]).read())' " +
             file)
      .Wait();
}

TEST_F(DebugBrowser, MethodPagesCarryInputsSamplesAndTheNonce) {
   Start();
   std::string ping = ParseForm(Get("/mobravik/?moid=vm-42&method=ping").body);
   EXPECT_NE(ping.find("h1 void Ping"), std::string::npos) << ping;

   std::string add = ParseForm(Get("/mobravik/?moid=vm-42&method=add").body);
   // The quotes come from repr: '' means that a value attribute is present and empty, while a
   // missing one would print None.
   EXPECT_NE(add.find("input a text ''"), std::string::npos) << add;
   EXPECT_NE(add.find("textarea values ''"), std::string::npos) << add;
   EXPECT_NE(add.find("input velmor-session-nonce hidden '"), std::string::npos);

   Reply applyPage = Get("/mobravik/?moid=vm-42&method=apply");
   std::string apply = ParseForm(applyPage.body);
   EXPECT_NE(apply.find("textarea spec '<spec"), std::string::npos) << apply;
   EXPECT_NE(apply.find("<zeta></zeta>"), std::string::npos) << apply;
   EXPECT_EQ(apply.find("dynamicProperty"), std::string::npos);
   // The sample of a type that contains itself has to end somewhere; counting one opening tag per
   // level pins the depth.
   EXPECT_EQ(Count(apply, "<depthNote>"), 11u) << "the required chain stops at depth 11";
   EXPECT_NE(apply.find("input mode text ''"), std::string::npos);

   std::string odd = ParseForm(Get("/mobravik/?moid=a%2Fb%20c%3C%27%22&method=ping&pektl=1").body);
   // The form's target is encoded anew from the decoded id, not copied from the request: %2F went
   // in and %2f comes out. The pektl flag has to survive into the target as well.
   EXPECT_NE(odd.find("form /mobravik/?moid=a%2fb%20c%3c%27%22&method=ping&pektl=1"), std::string::npos) << odd;
}

TEST_F(DebugBrowser, InvocationsShowResultsFaultsAndRefuseForgedPosts) {
   Start();
   std::string nonce = Nonce("vm-42", "echo");
   Reply echo = Post("/mobravik/?moid=vm-42&method=echo", {{"velmor-session-nonce", nonce}, {"text", "host-17"}});
   EXPECT_EQ(echo.status, 200);
   EXPECT_NE(echo.body.find("Method Invocation Result: string"), std::string::npos) << echo.body;
   EXPECT_NE(echo.body.find("Return value"), std::string::npos);
   EXPECT_NE(echo.body.find("echo:host-17"), std::string::npos);
   EXPECT_NE(echo.body.find("value=\"host-17\""), std::string::npos) << "the posted text is shown";

   Reply ping = Post("/mobravik/?moid=vm-42&method=ping", {{"velmor-session-nonce", nonce}});
   EXPECT_NE(ping.body.find("Method Invocation Result: void"), std::string::npos);
   EXPECT_EQ(objects["vm-42"]->pings.load(), 1);

   Reply add = Post("/mobravik/?moid=vm-42&method=add", {{"velmor-session-nonce", nonce}, {"a", "5"}});
   // 5 is the sum without any elements; the next check shows that the array was still passed, not
   // left null.
   EXPECT_NE(add.body.find("<td>5</td>"), std::string::npos) << add.body;
   EXPECT_TRUE(objects["vm-42"]->addValuesGiven.load()) << "an empty optional array is passed empty";
   // Repeated elements named after the parameter form the array, here 2 and 3, and 5 + 2 + 3 = 10.
   Reply sum = Post("/mobravik/?moid=vm-42&method=add",
                    {{"velmor-session-nonce", nonce}, {"a", "5"}, {"values", "<values>2</values><values>3</values>"}});
   EXPECT_NE(sum.body.find("<td>10</td>"), std::string::npos) << sum.body;

   struct Case {
      const char *what;
      std::vector<std::pair<std::string, std::string>> fields;
   } invalid[] = {
      {"empty required", {{"a", ""}}},
      {"no XML", {{"a", "<oops"}}},
      {"not a number", {{"a", "x&y"}}},
   };
   // Bad input is answered with status 200 and a result section, not an HTTP error. The first two
   // cases must also name InvalidArgument and the parameter; for "x&y" the result heading is
   // enough.
   for (const Case &c : invalid) {
      auto fields = c.fields;
      fields.push_back({"velmor-session-nonce", nonce});
      Reply reply = Post("/mobravik/?moid=vm-42&method=add", fields);
      EXPECT_EQ(reply.status, 200) << c.what;
      EXPECT_NE(reply.body.find("Method Invocation Result: "), std::string::npos) << c.what;
      if (std::string(c.what) != "not a number") {
         EXPECT_NE(reply.body.find("InvalidArgument"), std::string::npos) << c.what << reply.body;
         EXPECT_NE(reply.body.find("<td>a</td>"), std::string::npos) << c.what;
      }
   }

   // The entities are decoded on parsing and must be escaped again in the result. The closing
   // </td> in the search ties the match to the result table, not to the form that repeats the
   // posted text. Chain and mode are not posted, and the call still goes through.
   Reply apply = Post("/mobravik/?moid=vm-42&method=apply",
                      {{"velmor-session-nonce", nonce}, {"spec", "<spec><zeta>from &lt;form&gt;</zeta></spec>"}});
   EXPECT_NE(apply.body.find("Method Invocation Result: Spec"), std::string::npos) << apply.body;
   EXPECT_NE(apply.body.find("from &lt;form&gt;</td>"), std::string::npos);

   Reply fail = Post("/mobravik/?moid=vm-42&method=fail", {{"velmor-session-nonce", nonce}});
   EXPECT_NE(fail.body.find("Method Invocation Result: InvalidArgument"), std::string::npos) << fail.body;
   EXPECT_NE(fail.body.find("vm-42"), std::string::npos);

   std::string wrong = nonce;
   // Changes just the last character, so the forged nonce has the right length and differs in one
   // place. The second case sends no nonce at all.
   wrong.back() = wrong.back() == 'a' ? 'b' : 'a';
   for (const auto &fields : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {{"velmor-session-nonce", wrong}}, {{"a", "1"}}}) {
      Reply forged = Post("/mobravik/?moid=vm-42&method=ping&pektl", fields);
      EXPECT_EQ(forged.status, 403);
      EXPECT_NE(forged.head.find("403 Forbidden: Possible Cross-Site Request Forgery"), std::string::npos)
         << forged.head;
      // The refusal links back to the method page, where a fresh form can be had; the bare pektl
      // flag comes back as pektl=1.
      EXPECT_NE(forged.body.find("<a href=\"/mobravik/?moid=vm-42&amp;method=ping&amp;pektl=1\">here</a>"),
                std::string::npos)
         << forged.body;
   }
   // The one ping is the valid call made earlier in this test.
   EXPECT_EQ(objects["vm-42"]->pings.load(), 1) << "a refused post runs nothing";
}

}  // namespace
}  // namespace Pektra
