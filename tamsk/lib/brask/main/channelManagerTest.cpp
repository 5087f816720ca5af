#include "tamsk/lib/brask/main/channelManager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/system/threadPoolFairTestSupport.h"

namespace {

using namespace Brask;
using namespace Brask::Service;

class Message : public ObjectImpl {
public:
   explicit Message(int value) : value(value) {}
   const int value;
};

// What every reader of a test received, as "<reader>:<value>" in arrival order.
class Inbox {
public:
   ChannelTrigger For(const std::string &reader) {
      return [this, reader](ChannelReader *, Object *message) {
         const int value = dynamic_cast<Message &>(*message).value;
         std::unique_lock<std::mutex> lock(_mutex);
         _seen.push_back(reader + ":" + std::to_string(value));
         _changed.notify_all();
         _changed.wait(lock, [&] { return !_gate || reader != _gatedReader; });
      };
   }
   // The reader's trigger blocks until Open.
   void Close(const std::string &reader) {
      std::lock_guard<std::mutex> lock(_mutex);
      _gate = true;
      _gatedReader = reader;
   }
   void Open() {
      std::lock_guard<std::mutex> lock(_mutex);
      _gate = false;
      _changed.notify_all();
   }
   bool WaitFor(const std::string &entry) {
      std::unique_lock<std::mutex> lock(_mutex);
      return _changed.wait_for(lock, std::chrono::seconds(30),
                               [&] { return std::find(_seen.begin(), _seen.end(), entry) != _seen.end(); });
   }
   std::vector<std::string> Of(const std::string &reader) {
      std::lock_guard<std::mutex> lock(_mutex);
      std::vector<std::string> values;
      for (const std::string &s : _seen) {
         if (s.compare(0, reader.size() + 1, reader + ":") == 0) {
            values.push_back(s.substr(reader.size() + 1));
         }
      }
      return values;
   }

private:
   std::mutex _mutex;
   std::condition_variable _changed;
   std::vector<std::string> _seen;
   bool _gate = false;
   std::string _gatedReader;
};

class ChannelManagerTest : public System::Testing::PoolTest {
protected:
   void SetUp() override {
      threadPool = MakePool();
      threadPool->EnlistThread();
      manager = MakeRef<ChannelManager>();
   }
   // Open endpoints and their channels hold each other and the manager, as they do for the life of
   // the process; a test closes what it made.
   void TearDown() override {
      EXPECT_TRUE(WaitIdle());
      for (const Ref<ChannelEndpoint> &endpoint : endpoints) {
         endpoint->Close();
      }
      endpoints.clear();
      EXPECT_EQ(manager->ToString().find(" name="), std::string::npos);
      threadPool->DelistThread();
      PoolTest::TearDown();
   }
   Ref<ChannelReader> Reader(const std::string &channel, const std::string &name, bool tree = false) {
      Ref<ChannelReader> reader;
      manager->CreateReader(channel, inbox.For(name), tree, reader);
      endpoints.push_back(reader);
      return reader;
   }
   Ref<ChannelWriter> Writer(const std::string &channel) {
      Ref<ChannelWriter> writer;
      manager->CreateWriter(channel, writer);
      endpoints.push_back(writer);
      return writer;
   }
   static void Send(ChannelWriter &writer, int value, bool subtree = false) {
      writer.Write(MakeRef<Message>(value).GetPtr(), subtree);
   }
   // Until no drain is pending or running.
   bool WaitIdle() {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (manager->ToString().find("numTriggered=0\n") == std::string::npos) {
         if (std::chrono::steady_clock::now() > deadline) {
            return false;
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return true;
   }
   std::string LineOf(const std::string &channel) {
      const std::string all = manager->ToString();
      size_t at = all.find(" name=" + channel + " ");
      if (at == std::string::npos) {
         return std::string();
      }
      size_t start = all.rfind('\n', at) + 1;
      return all.substr(start, all.find('\n', at) - start);
   }
   static bool HasNoParent(const std::string &line) {
      return line.find("parent=0x0000000000000000 ") != std::string::npos;
   }

   Ref<System::ThreadPoolFair> threadPool;
   Ref<ChannelManager> manager;
   std::vector<Ref<ChannelEndpoint>> endpoints;
   Inbox inbox;
};

using Values = std::vector<std::string>;

TEST_F(ChannelManagerTest, TreeReadersHearWhatIsPostedBelowThem) {
   Ref<ChannelReader> plainA = Reader("/a", "plainA");
   Ref<ChannelReader> treeA = Reader("/a", "treeA", true);
   Ref<ChannelReader> plainAB = Reader("/a/b", "plainAB");
   Ref<ChannelReader> treeRoot = Reader("/", "treeRoot", true);
   Ref<ChannelReader> other = Reader("/ab", "other");  // a sibling whose name only starts alike
   Ref<ChannelWriter> toA = Writer("/a/");
   Ref<ChannelWriter> toAB = Writer("/a/b");

   Send(*toAB, 1);
   Send(*toA, 2);
   Send(*toA, 3, true);
   ASSERT_TRUE(inbox.WaitFor("plainA:3"));
   ASSERT_TRUE(WaitIdle());
   // Channels drain in parallel: only one channel's own messages keep their order.
   auto sorted = [&](const std::string &reader) {
      Values v = inbox.Of(reader);
      std::sort(v.begin(), v.end());
      return v;
   };
   EXPECT_EQ(inbox.Of("plainA"), (Values{"2", "3"}));
   EXPECT_EQ(sorted("treeA"), (Values{"1", "2", "3"}));
   EXPECT_EQ(inbox.Of("plainAB"), (Values{"1", "3"}));
   EXPECT_EQ(sorted("treeRoot"), (Values{"1", "2", "3"}));  // once each, subtree write included
   EXPECT_EQ(inbox.Of("other"), Values{});
}

TEST_F(ChannelManagerTest, NewReaderNeverSeesEarlierMessages) {
   Ref<ChannelReader> first = Reader("/events", "first");
   Ref<ChannelWriter> writer = Writer("/events");
   inbox.Close("first");
   Send(*writer, 1);
   ASSERT_TRUE(inbox.WaitFor("first:1"));  // the drain is held inside this delivery
   Send(*writer, 2);  // so this one is still pending
   Ref<ChannelReader> late = Reader("/events", "late");
   Send(*writer, 3);
   inbox.Open();
   ASSERT_TRUE(inbox.WaitFor("late:3"));
   ASSERT_TRUE(WaitIdle());
   EXPECT_EQ(inbox.Of("first"), (Values{"1", "2", "3"}));
   EXPECT_EQ(inbox.Of("late"), Values{"3"});

   // A closed reader hears nothing more.
   first->Close();
   EXPECT_EQ(first->GetName(), "");
   Send(*writer, 4);
   ASSERT_TRUE(inbox.WaitFor("late:4"));
   EXPECT_EQ(inbox.Of("first").size(), 3u);
}

TEST_F(ChannelManagerTest, PostsNobodyHearsScheduleNothing) {
   Ref<ChannelWriter> lonely = Writer("/lonely");
   Ref<ChannelReader> below = Reader("/lonely/below", "below");  // not a tree reader: hears nothing of /lonely
   Send(*lonely, 1);
   EXPECT_NE(manager->ToString().find("numTriggered=0\n"), std::string::npos);
   Send(*lonely, 2, true);
   ASSERT_TRUE(inbox.WaitFor("below:2"));
}

TEST_F(ChannelManagerTest, ChannelsTakeAndGiveBackTheirParents) {
   Ref<ChannelReader> ab = Reader("/a/b", "ab");
   EXPECT_EQ(ab->GetName(), "/a/b/");
   EXPECT_TRUE(HasNoParent(LineOf("/a/b/")));

   Ref<ChannelWriter> a = Writer("/a");
   EXPECT_FALSE(HasNoParent(LineOf("/a/b/")));
   Ref<ChannelReader> root = Reader("/", "root", true);
   EXPECT_FALSE(HasNoParent(LineOf("/a/")));
   Ref<ChannelWriter> again = Writer("/a/b/");  // the same channel as "/a/b"
   EXPECT_NE(LineOf("/a/b/").find("numReaders=1 numTreeReaders=0 numWriters=1"), std::string::npos);

   // Without /a, /a/b's parent is the root again; without the root, none.
   a->Close();
   EXPECT_EQ(LineOf("/a/"), "");
   Send(*again, 5);
   ASSERT_TRUE(inbox.WaitFor("root:5"));
   ASSERT_TRUE(WaitIdle());
   root->Close();
   EXPECT_TRUE(HasNoParent(LineOf("/a/b/")));
   ab->Close();
   again->Close();
   a->Close();  // a second close does nothing
   EXPECT_EQ(manager->ToString().find(" name="), std::string::npos);
}

TEST_F(ChannelManagerTest, BadNamesAreRefused) {
   for (const char *name : {"", "a", "a/b"}) {
      Ref<ChannelReader> reader;
      EXPECT_THROW(manager->CreateReader(name, inbox.For("x"), false, reader), InvalidArgumentException) << name;
      Ref<ChannelWriter> writer;
      EXPECT_THROW(manager->CreateWriter(name, writer), InvalidArgumentException) << name;
      EXPECT_FALSE(reader);
   }
   EXPECT_EQ(manager->ToString().find(" name="), std::string::npos);
}

TEST_F(ChannelManagerTest, DescriptionOfAFreshManager) {
   Ref<ChannelReader> reader = Reader("/", "r");
   const std::string text = manager->ToString();
   EXPECT_NE(text.find(" generation=0 createGeneration=1 numTriggered=0\n"), std::string::npos) << text;
   EXPECT_NE(text.find(" name=/ parent=0x0000000000000000 numReaders=1 numTreeReaders=0 numWriters=0\n"),
             std::string::npos)
      << text;
   EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST_F(ChannelManagerTest, WritesFromOutsideAPoolAreRefused) {
   Ref<ChannelReader> reader = Reader("/x", "r");
   Ref<ChannelWriter> writer = Writer("/x");
   std::thread outsider([&] { EXPECT_THROW(Send(*writer, 1), WrongThreadException); });
   outsider.join();
   Send(*writer, 2);
   ASSERT_TRUE(inbox.WaitFor("r:2"));
   EXPECT_EQ(inbox.Of("r"), Values{"2"});
}

}  // namespace
