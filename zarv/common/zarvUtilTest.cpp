/*
 * Exercises the shared helpers through their public functions, from plain string tests to
 * listeners that a client connects to. Tables of cases feed the trimming, version and masking
 * helpers, while a fixture that captures log lines lets a test check both a result and what was
 * logged on the way. A second fixture adds a temporary directory for socket paths, and its tests
 * create their sockets on a pool thread. Entity lookup is checked with a small served task that
 * has to be registered before its reference can be resolved.
 */
#include "zarv/common/zarvUtil.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "pektl/pektlTypes.h"
#include "tamsk/lib/brask/asio/tcpServerSocketAsio.h"
#include "tamsk/lib/brask/main/exception.h"
#include "lib/file/tempDirTestSupport.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "tamsk/tamskTypes.h"
#include "zarv/common/zarvMoBase.h"
#include "zarv/common/zarvPektra.h"
#include "zarv/common/zarvTestSupport.h"

namespace {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogWarning;
using ZarvTesting::Texts;

TEST(ZarvUtilTrim, CutsTheSetFromEitherEnd) {
   struct Case {
      const char *text, *set, *left, *right, *both;
   };
   // The rows pin that only the ends are cut (the blank inside "a b" stays), that text made up of
   // set characters alone becomes empty, and that an empty set cuts nothing.
   const Case cases[] = {
      {"  a b \r\n", " \r\n\t", "a b \r\n", "  a b", "a b"},
      {" \t \t", " \r\n\t", "", "", ""},
      {"", " ", "", "", ""},
      {"xxabcxx", "x", "abcxx", "xxabc", "abc"},
      {"abc", "", "abc", "abc", "abc"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(ZarvUtil::TrimLeft(c.text, c.set), c.left) << c.text;
      EXPECT_EQ(ZarvUtil::TrimRight(c.text, c.set), c.right) << c.text;
      EXPECT_EQ(ZarvUtil::Trim(c.text, c.set), c.both) << c.text;
   }
   EXPECT_EQ(ZarvUtil::Trim("  a b \r\n"), "a b");
   EXPECT_EQ(ZarvUtil::Trim(" \t\t "), "");
}

TEST(ZarvUtilDvsDataPath, JoinsUnderTheDatastoreUnlessItIsEmpty) {
   // Starts non-empty so that the test sees old text replaced, not appended to.
   std::string out = "old";
   ZarvUtil::GetDvsDataPath("/dunmar/volumes/ds1", "switch-7", "port-3", out);
   EXPECT_EQ(out, "/dunmar/volumes/ds1/.dvsData/switch-7/port-3");
   // An empty directory has to clear the path left by the call above; otherwise a caller could
   // take the old path for a valid one.
   ZarvUtil::GetDvsDataPath("", "switch-7", "port-3", out);
   EXPECT_EQ(out, "");
}

class ZarvUtilTest : public ZarvTesting::AppTest {
protected:
   std::vector<std::string> Lines(int level) { return Texts(capture_, level, "zarvUtil"); }
   Brask::Service::LogCapture capture_{{"zarvUtil"}};
};

TEST_F(ZarvUtilTest, NumericAddressesOnly) {
   EXPECT_TRUE(ZarvUtil::IsIpAddress("10.0.0.1"));
   EXPECT_TRUE(ZarvUtil::IsIpAddress("fe80::1"));
   // Checked before the failing call, as a numeric address must not log a warning.
   EXPECT_TRUE(Lines(kLogWarning).empty());
   EXPECT_FALSE(ZarvUtil::IsIpAddress("host1"));
   std::vector<std::string> warnings = Lines(kLogWarning);
   ASSERT_EQ(warnings.size(), 1u);
   // The text after "e: " comes from the system resolver and may differ between platforms, so only
   // the prefix is compared; the next check asks that some text follows it.
   EXPECT_EQ(warnings[0].rfind("getaddrinfo failed; host: host1, e: ", 0), 0u) << warnings[0];
   EXPECT_GT(warnings[0].size(), std::string("getaddrinfo failed; host: host1, e: ").size());
}

TEST_F(ZarvUtilTest, GetAddrInfoHandsOutTheResult) {
   struct addrinfo hints {};
   // AI_NUMERICHOST rules out a name lookup, so the test needs no name server, and AF_INET makes
   // the family of the result predictable.
   hints.ai_flags = AI_NUMERICHOST;
   hints.ai_family = AF_INET;
   struct addrinfo *found = nullptr;
   ASSERT_TRUE(ZarvUtil::GetAddrInfo("127.0.0.1", &hints, &found));
   ASSERT_NE(found, nullptr);
   EXPECT_EQ(found->ai_family, AF_INET);
   freeaddrinfo(found);
}

TEST_F(ZarvUtilTest, ProductVersionPatterns) {
   struct Case {
      const char *pattern, *version, *build;
      bool match;
   };
   // A '+' frees only the last field given: "7.0+" takes 7.1.0 but not 8.0.0, since the 7 before
   // it must still be equal. A '<' compares the version as a whole, so "6.5<" takes 7.0.0 and
   // refuses 6.0.9. With a build in the pattern the build decides once the versions are equal, as
   // 299 and 300 show.
   const Case cases[] = {
      {"7", "7.3.1", "100", true},
      {"7", "8.0.0", "100", false},
      {"7+", "8.0.0", "100", true},
      {"7+", "6.9.9", "100", false},
      {"7.0", "7.0.3", "100", true},
      {"7.0", "7.1.0", "100", false},
      {"7.0+", "7.1.0", "100", true},
      {"7.0+", "8.0.0", "100", false},
      {"7.0.1", "7.0.1", "5", true},
      {"7.0.1+", "7.0.2", "5", true},
      {"7.0.1", "7.0.2", "5", false},
      {"7.0.1-15000+", "7.0.1", "15000", true},
      {"7.0.1-15000+", "7.0.1", "16000", true},
      {"7.0.1-15000+", "7.0.1", "14999", false},
      {"7.0.1-15000", "7.0.1", "16000", false},
      {"6.5<", "6.5.0", "1", true},
      {"6.5<", "7.0.0", "1", true},
      {"6.5<", "6.0.9", "1", false},
      {"6.5.2-300<", "6.5.2", "299", false},
      {"6.5.2-300<", "6.5.2", "300", true},
      {"", "7.0.0", "1", false},
      {"x", "7.0.0", "1", false},
      {"7.0", "e.x.p", "1", false},
      {"e.x.p", "e.x.p", "1", true},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(ZarvUtil::MatchProductVersion(c.pattern, c.version, c.build), c.match)
         << c.pattern << " " << c.version << "-" << c.build;
   }
   // The patterns "" and "x" and the development version are plain mismatches; none of them may
   // log an error.
   EXPECT_TRUE(Lines(kLogError).empty());
}

TEST_F(ZarvUtilTest, UnreadableVersionsAreLoggedAndMatchNothing) {
   // Two fields are too few for a version, even though the pattern has just two. The second call
   // has a good version and fails on the build alone.
   EXPECT_FALSE(ZarvUtil::MatchProductVersion("7.0", "7.0", "1"));
   EXPECT_FALSE(ZarvUtil::MatchProductVersion("7.0", "7.0.0", "build"));
   EXPECT_EQ(Lines(kLogError), (std::vector<std::string>{"[ZarvUtil] Can't parse product version: 7.0",
                                                         "[ZarvUtil] Can't parse product build: build"}));
}

TEST_F(ZarvUtilTest, LocalizableMessageSharesItsValues) {
   Ref<Pektra::Any> value(new Pektra::Primitive<std::string>("vm-42"));
   Ref<Pektra::LocalizableMessage> message;
   // The second argument has a null value and must still get its own entry, so that the number and
   // order of arguments are kept.
   ZarvUtil::MakeLocalizableMessage("vm.restart.failed", {{"vm", value}, {"host", Ref<Pektra::Any>()}}, message);
   ASSERT_TRUE(message);
   EXPECT_EQ(message->key, "vm.restart.failed");
   EXPECT_FALSE(message->message.isSet);
   ASSERT_EQ(message->GetArg()->GetLength(), 2u);
   EXPECT_EQ(message->GetArg()->Get(0)->key, "vm");
   // Compares pointers, not contents: the message has to refer to the caller's object and not to a
   // copy.
   EXPECT_EQ(message->GetArg()->Get(0)->value.GetPtr(), value.GetPtr());
   EXPECT_EQ(message->GetArg()->Get(1)->key, "host");

   // Reuses the filled message, so its two old arguments must not carry over; without arguments
   // the array still exists, with length 0.
   ZarvUtil::MakeLocalizableMessage("empty", {}, message);
   ASSERT_TRUE(message->arg);
   EXPECT_EQ(message->arg->GetLength(), 0u);
}

class ServerSocketTest : public ZarvUtilTest {
protected:
   std::string SocketPath() { return directory_.path() + "/soap.sock"; }
   TempDir directory_;
};

TEST_F(ServerSocketTest, LoopbackTcpListener) {
   Ref<Brask::System::ServerSocket> socket;
   // Port 0 has the system pick a free port, so test runs don't collide; the real number is read
   // back from the binding below.
   ZarvTesting::OnPool([&] { ZarvPektra::CreateServerSocket(false, 0, "", socket); });
   auto *tcp = dynamic_cast<Brask::System::TCPServerSocket *>(socket.GetPtr());
   ASSERT_NE(tcp, nullptr);
   Ref<Brask::System::TCPBindingInfo> binding;
   tcp->GetBindingInfo(binding);
   ASSERT_TRUE(binding);
   EXPECT_GT(binding->GetPort(), 0);
   EXPECT_TRUE(ZarvTesting::ConnectsTo("127.0.0.1", binding->GetPort()));
   socket->Close();
}

TEST_F(ServerSocketTest, StaleLocalSocketIsReplaced) {
   // What an earlier run leaves behind: a socket file nobody listens on.
   ASSERT_TRUE(ZarvTesting::LeaveStaleSocket(SocketPath()));
   Ref<Brask::System::ServerSocket> socket;
   ZarvTesting::OnPool([&] { ZarvPektra::CreateServerSocket(false, -1, SocketPath(), socket); });
   ASSERT_TRUE(socket);
   EXPECT_EQ(Lines(kLogWarning),
             std::vector<std::string>{"[ZarvPektra] Found previous domain socket " + SocketPath() + ". Removing..."});
   // A socket file would also be there if the stale one had stayed; only a successful connection
   // proves that the new socket listens.
   EXPECT_TRUE(ZarvTesting::ConnectsTo(SocketPath()));
   socket->Close();
}

TEST_F(ServerSocketTest, OtherFilesAtThePathAreLeftAlone) {
   // A regular file takes the path. Since only a stale socket may be removed, the bind finds the
   // name in use and throws.
   FILE *f = std::fopen(SocketPath().c_str(), "w");
   ASSERT_NE(f, nullptr);
   std::fputs("keep me", f);
   std::fclose(f);
   Ref<Brask::System::ServerSocket> socket;
   EXPECT_THROW(ZarvTesting::OnPool([&] { ZarvPektra::CreateServerSocket(false, -1, SocketPath(), socket); }),
                Brask::Exception);
   EXPECT_FALSE(socket);
   EXPECT_TRUE(Lines(kLogWarning).empty());
   struct stat info;
   ASSERT_EQ(stat(SocketPath().c_str(), &info), 0);
   EXPECT_TRUE(S_ISREG(info.st_mode));
   // 7 is the length of "keep me", so the file was not truncated either.
   EXPECT_EQ(info.st_size, 7);
}

// ---------------------------------------------------------------------------------------------
// OVF environment masking and entity resolution

std::string OvfEnvironment(const std::string &properties, const std::string &extra = "") {
   // The properties go into the first section and extra after it, which lets a case add a second
   // section.
   return "<Environment xmlns:oe=\"http://schemas.example/ovf/environment/1\">"
          "<PropertySection>" +
          properties + "</PropertySection>" + extra + "</Environment>";
}

TEST(ZarvUtilMaskOvf, HidesEveryPasswordValueOfTheFirstPropertySection) {
   std::string masked = "untouched";
   // Three keys of the first section contain "pass": "password", "adminPassword" despite its
   // capital P, and "bypass", which shows that a substring is enough. "hostname" has to keep its
   // value.
   std::string document = OvfEnvironment(
      "<Property oe:key=\"password\" oe:value=\"s3cret\"/>"
      "<Property oe:key=\"hostname\" oe:value=\"vm-42\"/>"
      "<Property oe:key=\"adminPassword\" oe:value=\"hunter2\"/>"
      "<Property oe:key=\"bypass\" oe:value=\"x1\"/>",
      "<PropertySection><Property oe:key=\"pass2\" oe:value=\"second\"/></PropertySection>");
   ASSERT_TRUE(ZarvUtil_MaskOvfEnvPasswords(document, masked));
   for (const char *secret : {"s3cret", "hunter2", "x1"}) {
      EXPECT_EQ(masked.find(secret), std::string::npos) << secret << " in " << masked;
   }
   EXPECT_NE(masked.find("vm-42"), std::string::npos) << masked;
   // Only the first section is looked at.
   EXPECT_NE(masked.find("second"), std::string::npos) << masked;
   // Counting the replacements catches a value that was dropped instead of replaced.
   size_t hidden = 0;
   for (size_t at = masked.find("(not shown)"); at != std::string::npos; at = masked.find("(not shown)", at + 1)) {
      ++hidden;
   }
   EXPECT_EQ(hidden, 3u);
}

TEST(ZarvUtilMaskOvf, NothingToHideOrNoDocumentIsFalse) {
   const std::string cases[] = {
      OvfEnvironment("<Property oe:key=\"password\"/>"),  // a key without value
      OvfEnvironment("<Property oe:key=\"hostname\" oe:value=\"vm-42\"/>"),
      "<Environment><Other/></Environment>",
      "not xml at all",
      "",
   };
   for (const std::string &document : cases) {
      // Set anew for each case, so that a write to the output on the false path shows up.
      std::string masked = "untouched";
      EXPECT_FALSE(ZarvUtil_MaskOvfEnvPasswords(document, masked)) << document;
      EXPECT_EQ(masked, "untouched") << document;
   }
}

// A served object of the agent with an entity of its own.
class ServedTask : public Tamsk::Task, public ZarvMoBase {
public:
   explicit ServedTask(Pektra::MoRef *entity) : ZarvMoBase("task-served-1"), _entity(entity) {}
   void GetEntity(Ref<Pektra::MoRef> &out) override { out = _entity; }
   void GetInfo(Ref<Tamsk::TaskInfo> &) override {}
   void Cancel() override {}
   void UpdateProgress(int32_t) override {}
   void SetState(Tamsk::TaskInfo::State, Pektra::Any *, Pektra::MethodFault *) override {}
   void UpdateDescription(Pektra::LocalizableMessage *) override {}

private:
   Ref<Pektra::MoRef> _entity;
};

template <class T>
Ref<Pektra::MoRef> RefOf(const std::string &id) {
   Ref<Pektra::MoRef> ref;
   Pektra::MoRef::Get(ref, Pektra::GetManagedType<T>(), id);
   return ref;
}

TEST_F(ZarvUtilTest, EntitiesAreTheirOwnAndServedObjectsNameTheirs) {
   Pektra::InitTypeSystem();
   Ref<Pektra::MoRef> out;
   ZarvUtil_GetEntity(nullptr, out);
   EXPECT_FALSE(out);
   for (const Ref<Pektra::MoRef> &entity :
        {RefOf<Tamsk::HostSystem>("host-17"), RefOf<Tamsk::VirtualMachine>("vm-42")}) {
      // out still holds the previous result here, so each pass also checks that it is overwritten.
      ZarvUtil_GetEntity(entity.GetPtr(), out);
      EXPECT_EQ(out.GetPtr(), entity.GetPtr()) << entity->GetId();
   }

   Ref<Pektra::MoRef> vm = RefOf<Tamsk::VirtualMachine>("vm-42");
   Ref<ServedTask> task(new ServedTask(vm.GetPtr()));
   Ref<Pektra::MoRef> taskRef = RefOf<Tamsk::Task>("task-served-1");
   ZarvPektra::RegisterMo(task.GetPtr());
   // taskRef was made separately and has just the id in common with the task; the lookup finds the
   // object by it and returns the VM the task was built with.
   ZarvUtil_GetEntity(taskRef.GetPtr(), out);
   EXPECT_EQ(out.GetPtr(), vm.GetPtr());
   ZarvPektra::UnregisterMo(task.GetPtr());

   // Nothing was registered under this id, so the lookup throws instead of giving null, which is
   // the answer for a served object without an entity.
   EXPECT_THROW(ZarvUtil_GetEntity(RefOf<Tamsk::Task>("task-unserved").GetPtr(), out),
                Pektra::Fault::ManagedObjectNotFound::Exception);
}

}  // namespace
