/*
 * Checks the dump machinery from three sides: the exact records the buffering writer logs, the
 * text and order of whole dumps, and the timing of asked-for and polled dumps. Log output is read
 * back from an in-memory capture and dump files from temporary directories. Whole dumps pass
 * through a service section and listeners that write MODULE lines, which the tests compare as
 * outlines; a listener's gate can hold a dump in the middle while the test acts. The timing tests
 * run on a simulated clock, and wait until nothing asked for is left before they read what was
 * recorded. Fixtures register their listeners by plain pointer and take them out again before
 * their members go.
 */
#include "zarv/vask/ravik/core/ravikDump.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/file/tempDirTestSupport.h"
#include "pektl/pektlTypes.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/system/clock.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/common/zarvTime.h"
#include "zarv/vask/public/ravikNotification.h"
#include "zarv/vask/ravik/core/dumpRecorderTestSupport.h"
#include "zarv/vask/ravik/interfaces/dumpStateChange.h"
#include "zarv/common/processEntry.h"

namespace {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::LogCapture;
using Vask::Notifications::DumpStateChange;
using Vask::Notifications::Notification;
using Vask::Notifications::NotificationHandler;
using ZarvTesting::Eventually;

namespace DumpRavikState = Vask::Service::DumpRavikState;

using ZarvCommon::kMinute;
using ZarvCommon::kSecond;

// The length goes along with the pointer, so the text needs no terminating zero. The interface
// counts in int32_t; the longest text passed here is 10239 bytes.
void Write(Brask::Writer &writer, const std::string &text) {
   writer.Write(text.data(), static_cast<int32_t>(text.size()));
}

// The notification lists the sections are announced through.
class NotifyingTest : public ZarvTesting::AppTest {
protected:
   // Started in the base class so that the lists exist before the derived fixtures build their
   // members and add listeners in their constructors.
   NotifyingTest() { Vask::Notifications::StartNotificationsModule(); }
};

// --- The dump writer ------------------------------------------------------------------------

class RavikDumpWriterTest : public ZarvTesting::AppTest {
protected:
   // Picks out the records of the test's own logger, in the order captured, so that lines of other
   // loggers cannot upset the exact comparisons.
   std::vector<std::string> Records() {
      std::vector<std::string> records;
      for (const LogCapture::Record &record : capture_.Records()) {
         if (record.logger == "DumpWriterTest") {
            records.push_back(record.text);
         }
      }
      return records;
   }

   // Declared first, so it is capturing before the logger and the writer are made and is still
   // there when they are destroyed.
   LogCapture capture_;
   // The name must be the one Records() filters by, and the level must let info through, because
   // that is the level the waiting lines are logged at.
   Ref<Brask::Service::Logger> logger_ = Brask::Service::CreateLogger("DumpWriterTest", kLogInfo);
   Ref<RavikDumpWriter> writer_{new RavikDumpWriter(logger_)};
};

// One writer serves all the cases, so what a case leaves in the buffer would turn up in the
// records of the next one.
TEST_F(RavikDumpWriterTest, RecordsAreCutAtLineEndsAndLongTextGoesAlone) {
   // 9000 bytes with its line end: one such line fits the 10240-byte buffer, a second one behind
   // it does not.
   const std::string line9000 = std::string(8999, 'a') + "\n";
   struct Case {
      const char *name;
      std::vector<std::string> writes;
      std::vector<std::string> records;  // after two flushes
   };
   // Traced for the two long lines: 5 + 9000 bytes wait, and the second line does not fit behind
   // them. The waiting text goes up to its last line end, 9004 bytes, and that "\n" stays to lead
   // the second line. In the 10238-byte case the kept "\n" and the text would make 10239 bytes,
   // one too many, so the "\n" goes alone. In the last case 6001 kept bytes and 6000 new ones are
   // too many as well, and the rest has no later line end to cut at, so it goes whole.
   const Case cases[] = {
      {"small writes wait for the flush and are one record",
       {"BEGIN DUMP\n", "Time=1\n", "x", "y\n"},
       {"BEGIN DUMP\nTime=1\nxy", "\n"}},
      {"a flush keeps the rest of the line it cuts at", {"one\ntwo"}, {"one", "\ntwo"}},
      {"a newline only at the front is no cut", {"\nrest"}, {"\nrest"}},
      {"what no longer fits sends the whole lines before it on",
       {"head\n", line9000, line9000},
       {"head\n" + line9000.substr(0, 8999), "\n" + line9000.substr(0, 8999), "\n"}},
      {"10238 bytes still wait in the buffer",
       {"head\n", std::string(10238, 'b')},
       {"head", "\n", std::string(10238, 'b')}},
      {"a 10239-byte text goes alone, after what came before it",
       {"head\n", std::string(10239, 'c'), "tail\n"},
       {"head", "\n", std::string(10239, 'c'), "tail", "\n"}},
      {"a kept rest that cannot take the text goes on first",
       {"x\n" + std::string(6000, 'y'), std::string(6000, 'z')},
       {"x", "\n" + std::string(6000, 'y'), std::string(6000, 'z')}},
   };
   for (const Case &c : cases) {
      capture_.Clear();
      for (const std::string &text : c.writes) {
         Write(*writer_, text);
      }
      writer_->Flush();
      // The first flush holds back the last line end and what follows it. That rest has a line end
      // only as its first byte, which is no cut, so the second flush sends all of it and the
      // buffer is empty for the next case.
      writer_->Flush();
      EXPECT_EQ(Records(), c.records) << c.name;
   }
}

// A dump of many small pieces: whole lines in records of at most 10 KiB, nothing lost or moved.
TEST_F(RavikDumpWriterTest, AManyPieceDumpKeepsItsTextAndLineEnds) {
   std::string written;
   for (int i = 0; i < 2000; ++i) {
      // Two pieces of three end in a space, so a line is built from several writes and a cut at
      // the end of a write instead of a line would show.
      std::string piece = "\tvm-" + std::to_string(i) + " host-17.example protected=true";
      piece += i % 3 == 0 ? "\n" : " ";
      Write(*writer_, piece);
      written += piece;
   }
   // The last piece is number 1999, and 1999 % 3 is 1, so it ends in a space and "END DUMP"
   // continues its line.
   Write(*writer_, "END DUMP\n\n\n");
   written += "END DUMP\n\n\n";
   writer_->Flush();
   writer_->Flush();

   std::vector<std::string> records = Records();
   // The pieces make up about 79,000 bytes and a record here holds at most 10238, so eight or more
   // are due; a count above three shows that the buffer was sent on while writing, not just by the
   // two flushes.
   ASSERT_GT(records.size(), 3u);
   std::string joined;
   for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_LE(records[i].size(), 10238u) << i;
      if (i > 0) {
         // The line end a record was cut at is not dropped but opens the next record.
         EXPECT_EQ(records[i][0], '\n') << i;
      }
      joined += records[i];
      // Each record ends where a line ends.
      ASSERT_LT(joined.size(), written.size() + 1);
      // While more records follow, joined.size() is the index of the first byte not yet logged,
      // which must be the line end the cut was made at: after "a" from "a\nb" it is 1, the place
      // of "\n". After the last record that index is the end of the text, so the byte before it is
      // looked at.
      EXPECT_EQ(written[joined.size() - (i + 1 == records.size() ? 1 : 0)], '\n') << i;
   }
   EXPECT_EQ(joined, written);
}

// The writer and the test share one logger object, so changing its level here takes effect at the
// writer's next record. Text kept back instead of discarded would appear in front of "shown".
TEST_F(RavikDumpWriterTest, BelowInfoNothingIsLoggedAndTheBufferMovesOn) {
   logger_->level = Brask::Service::kLogWarning;
   Write(*writer_, "hidden\nline\n");
   writer_->Flush();
   writer_->Flush();
   logger_->level = kLogInfo;
   Write(*writer_, "shown\n");
   // A single flush, so the line end after "shown" is still waiting and is not among the expected
   // records.
   writer_->Flush();
   EXPECT_EQ(Records(), std::vector<std::string>{"shown"});
}

// --- Writing a dump ---------------------------------------------------------------------------

// Writes a module section into every dump; with a gate, waits there until it opens.
class SectionWriter : public NotificationHandler<DumpStateChange>, public Brask::ObjectImpl {
public:
   SectionWriter(const std::string &module, bool throws = false) : _module(module), _throws(throws) {}

   // Counts the entry before it waits, so a test can see through Entered() that a dump has reached
   // this section while the gate still holds it. The lock is given up before writing, and the text
   // is written before the throw, so a throwing section still leaves its MODULE line in the dump.
   void Handle(const Notification<DumpStateChange> *notification) override {
      std::unique_lock<std::mutex> lock(_mutex);
      ++_entered;
      _changed.notify_all();
      // The wait releases the mutex, which lets Open, Close and Entered run on the test's thread
      // meanwhile. With the gate open it returns at once.
      _changed.wait(lock, [this] { return !_gated; });
      lock.unlock();
      for (const auto &change : notification->changes) {
         Write(*change->writer, "\nMODULE=" + _module + "\n\treason=" + std::to_string(change->reason) + "\n");
      }
      if (_throws) {
         throw Brask::InvalidStateException("vm-42 went away");
      }
   }
   // Holds back sections that reach the gate from now on; one that has passed it goes on writing.
   void Close() {
      std::lock_guard<std::mutex> lock(_mutex);
      _gated = true;
   }
   // The flag changes under the mutex, so a section that has just found the gate closed cannot
   // miss the wake-up. The gate stays open for later dumps too.
   void Open() {
      std::lock_guard<std::mutex> lock(_mutex);
      _gated = false;
      _changed.notify_all();
   }
   // Counts over the object's whole life, including a section still held at the gate; nothing
   // resets it between the cases of a test.
   int Entered() {
      std::lock_guard<std::mutex> lock(_mutex);
      return _entered;
   }

private:
   std::string _module;
   bool _throws;
   // Guards _gated and _entered. _module and _throws are set in the constructor and only read
   // afterwards, so Handle uses them without it.
   std::mutex _mutex;
   std::condition_variable _changed;
   bool _gated = false;
   int _entered = 0;
};

// Gives dumps a service section and two module listeners, First added before Second; Sections()
// expects their lines in just that order.
class DumpStateTest : public NotifyingTest {
protected:
   DumpStateTest() {
      Vask::Notifications::AddListener<DumpStateChange>(first_.GetPtr());
      Vask::Notifications::AddListener<DumpStateChange>(second_.GetPtr());
      dumps_->SetServiceSection(
         [](const DumpStateChange &request) { Write(*request.writer, "\nMODULE=RavikService \n"); });
   }
   // The gate is opened first so that a dump held in First can finish; the listeners are then
   // removed while the objects they point to still exist.
   ~DumpStateTest() override {
      first_->Open();
      Vask::Notifications::RemoveListener<DumpStateChange>(first_.GetPtr());
      Vask::Notifications::RemoveListener<DumpStateChange>(second_.GetPtr());
   }

   // Gives an optional that is set even for an empty string: "" is a name to be refused, while {}
   // means no name and sends the dump to the dump log.
   static Pektra::Optional<std::string> Name(const std::string &name) { return Pektra::Optional<std::string>(name); }

   // The dump's sections in order: the frame lines and the module lines.
   static std::vector<std::string> Outline(const std::string &dump) {
      std::vector<std::string> lines;
      size_t start = 0;
      while (start < dump.size()) {
         size_t end = dump.find('\n', start);
         std::string line = dump.substr(start, end == std::string::npos ? std::string::npos : end - start);
         // rfind with position 0 can match only at the front, so each of these is a test for a
         // prefix.
         if (line.rfind("BEGIN", 0) == 0 || line.rfind("MODULE=", 0) == 0 || line.rfind("END", 0) == 0 ||
             line.rfind("Dump Reason=", 0) == 0 || line.rfind("OpId=", 0) == 0) {
            lines.push_back(line);
         }
         start = end == std::string::npos ? dump.size() : end + 1;
      }
      return lines;
   }
   // The outline of a whole dump in this fixture. The space after "RavikService" belongs to the
   // text the service section writes; an empty opId stands for a dump made with no operation in
   // the log context.
   static std::vector<std::string> Sections(const std::string &opId, const std::string &reason) {
      return {"BEGIN DUMP",    "OpId=" + opId, "Dump Reason=" + reason, "MODULE=RavikService ", "MODULE=First",
              "MODULE=Second", "END DUMP"};
   }
   // lstat looks at the name itself, so a link would show its own mode and not that of its target.
   // The mask drops the file type and keeps the permission and set-id bits.
   static mode_t Mode(const std::string &path) {
      struct stat st;
      EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
      return st.st_mode & 07777;
   }

   TempDir logDir_;
   // Built from the directory's path, so it has to follow logDir_; on teardown the setting is
   // taken back before the directory goes.
   ZarvTesting::ScopedSetting logDirectory_{"log.directory", logDir_.path()};
   LogCapture capture_{{"RAVIK"}};
   DumpTesting::ScopedDumps dumps_{true};
   Ref<SectionWriter> first_{new SectionWriter("First")};
   Ref<SectionWriter> second_{new SectionWriter("Second")};
};

TEST_F(DumpStateTest, ANamedDumpIsAFileOfItsOwnWithEverySection) {
   struct Case {
      const char *name;
      std::string fileName;
      std::string path;
   };
   // Letters of any script are no control: only what hides or moves text is refused.
   for (const Case &c : {Case{"bare", "d1", logDir_ / "d1"}, Case{"dots inside", "d.2.x", logDir_ / "d.2.x"},
                         Case{"accented", "d\u00e9j\u00e0", logDir_ / "d\u00e9j\u00e0"},
                         Case{"Hebrew, written right to left", "\u05d3\u05d5\u05d7", logDir_ / "\u05d3\u05d5\u05d7"},
                         Case{"beyond the basic plane", "d\U0001F600", logDir_ / "d\U0001F600"}}) {
      // The dump's OpId line shows this context value. SetLogContext hands back the earlier one,
      // which is restored after the dump so that later dumps do not carry op-17.
      std::string previous = Brask::Service::SetLogContext("opID", "op-17");
      dumps_->DumpState(Name(c.fileName), DumpStateChange::kUser);
      Brask::Service::SetLogContext("opID", previous);

      const std::string dump = ReadFileText(c.path);
      EXPECT_EQ(Outline(dump), Sections("op-17", "User")) << c.name << "\n" << dump;
      EXPECT_EQ(dump.rfind("BEGIN DUMP\nTime=", 0), 0u) << c.name;
      // The blank line comes from two writes meeting: the service section ends with a line end and
      // the module's text begins with one. reason=0 is the number of kUser.
      EXPECT_NE(dump.find("\nMODULE=RavikService \n\nMODULE=First\n\treason=0\n"), std::string::npos) << c.name;
      // 11 is the eight characters of "END DUMP" and its three line ends, so nothing may follow
      // them and none may be missing.
      EXPECT_EQ(dump.substr(dump.size() - 11), "END DUMP\n\n\n") << c.name;
      EXPECT_EQ(Mode(c.path), 0600u) << c.name;
   }
   EXPECT_EQ(DumpTesting::DumpLogText(capture_), "") << "nothing went to the dump log";
}

// The management server's account may name any path, and the dump is written as root: only a
// file the dump makes itself is written.
TEST_F(DumpStateTest, ANameThatExistsOrLeadsNowhereIsRefusedAndNothingIsWritten) {
   const std::string precious = logDir_.Write("precious", "keep");
   ASSERT_EQ(::symlink(precious.c_str(), (logDir_ / "link").c_str()), 0);
   // The target does not exist, yet the name does. Creating a file by following the link would
   // make "nowhere", which is checked for at the end.
   ASSERT_EQ(::symlink((logDir_ / "nowhere").c_str(), (logDir_ / "dangling").c_str()), 0);
   struct Case {
      std::string fileName;
      std::string reason;
   };
   const Case cases[] = {
      {"precious", "File already exists  : " + (logDir_ / "precious")},
      {"link", "File already exists  : " + (logDir_ / "link")},
      {"dangling", "File already exists  : " + (logDir_ / "dangling")},
   };
   for (const Case &c : cases) {
      capture_.Clear();
      const std::string path = logDir_ / c.fileName;
      try {
         dumps_->DumpState(Name(c.fileName), DumpStateChange::kUser);
         ADD_FAILURE() << c.fileName << " was written";
      } catch (const Pektra::Fault::SystemError::Exception &e) {
         // The reason names the path that was asked for, even for a link, and not where the link
         // points.
         EXPECT_EQ(static_cast<Pektra::Fault::SystemError *>(e.GetFault())->reason, c.reason);
      }
      EXPECT_EQ(ZarvTesting::Texts(capture_, kLogError, "RAVIK"),
                std::vector<std::string>{"Failed to create dump file " + path + ": " + c.reason});
      // The refusal comes before the sections start, so no listener does work for a dump that has
      // nowhere to go. The count is never reset, so 0 covers the earlier names as well.
      EXPECT_EQ(first_->Entered(), 0) << "no section runs for " << c.fileName;
   }
   // "precious" was tried both by its own name and through "link"; its text must have survived
   // both.
   EXPECT_EQ(ReadFileText(precious), "keep");
   EXPECT_NE(::access((logDir_ / "nowhere").c_str(), F_OK), 0);
   // A refused dump leaves no dump marked in progress.
   dumps_->DumpState(Name("after"), DumpStateChange::kUser);
   EXPECT_EQ(Outline(ReadFileText(logDir_ / "after")).back(), "END DUMP");
}

TEST_F(DumpStateTest, WithoutANameTheDumpGoesToTheDumpLogAndReasonsHaveTheirTexts) {
   struct Case {
      uint32_t reason;
      const char *text;
   };
   // 0 to 4 are the known reasons; 5 is the first number past them and 4294967295 the largest a
   // uint32_t holds, and both fall back to "User".
   for (const Case &c : {Case{0, "User"}, Case{1, "FailoverStart"}, Case{2, "FailoverEnd"}, Case{3, "Isolation"},
                         Case{4, "Partition"}, Case{5, "User"}, Case{4294967295u, "User"}}) {
      capture_.Clear();
      dumps_->DumpState({}, c.reason);
      EXPECT_EQ(Outline(DumpTesting::DumpLogText(capture_)), Sections("", c.text)) << c.reason;
   }
}

// A section that throws ends the sections; the dump still ends, and the next one is whole.
TEST_F(DumpStateTest, AThrowingSectionEndsTheSectionsNotTheDump) {
   struct Case {
      const char *name;
      bool serviceThrows;
      std::vector<std::string> outline;
      const char *listener;
   };
   // The thrower's own MODULE line is in both outlines because it writes before it throws. What is
   // missing is whatever comes after it: the modules after the service's section, and First after
   // Throwing.
   const Case cases[] = {
      {"the service's section",
       true,
       {"BEGIN DUMP", "OpId=", "Dump Reason=User", "MODULE=RavikService ", "END DUMP"},
       "RavikServiceImpl"},
      {"a module's section",
       false,
       {"BEGIN DUMP", "OpId=", "Dump Reason=User", "MODULE=RavikService ", "MODULE=Throwing", "END DUMP"},
       "(anonymous namespace)::SectionWriter"},
   };
   for (const Case &c : cases) {
      Ref<SectionWriter> throwing{new SectionWriter("Throwing", true)};
      // Listeners run in the order they were added, so both are taken out and First is added again
      // behind the thrower; its absence from the dump then shows that the exception stopped the
      // rest.
      Vask::Notifications::RemoveListener<DumpStateChange>(first_.GetPtr());
      Vask::Notifications::RemoveListener<DumpStateChange>(second_.GetPtr());
      Vask::Notifications::AddListener<DumpStateChange>(throwing.GetPtr());
      Vask::Notifications::AddListener<DumpStateChange>(first_.GetPtr());
      if (c.serviceThrows) {
         dumps_->SetServiceSection([](const DumpStateChange &request) {
            Write(*request.writer, "\nMODULE=RavikService \n");
            throw Brask::InvalidStateException("vm-42 went away");
         });
      }
      capture_.Clear();
      dumps_->DumpState({}, DumpStateChange::kUser);
      EXPECT_EQ(Outline(DumpTesting::DumpLogText(capture_)), c.outline) << c.name;
      std::vector<std::string> errors = ZarvTesting::Texts(capture_, kLogError, "Default");
      ASSERT_EQ(errors.size(), 1u) << c.name;
      // The log line names the listener's type, and for the service's section "RavikServiceImpl",
      // as if it were a listener too. Only the front is compared here; the exception's message is
      // looked for separately.
      EXPECT_EQ(errors[0].rfind(std::string("Listener ") + c.listener + " threw exception: ", 0), 0u) << errors[0];
      EXPECT_NE(errors[0].find("vm-42 went away"), std::string::npos) << errors[0];

      // Removed before its Ref ends with this round of the loop. First is still registered, so
      // adding Second now restores the order First, Second that Sections() expects.
      Vask::Notifications::RemoveListener<DumpStateChange>(throwing.GetPtr());
      Vask::Notifications::AddListener<DumpStateChange>(second_.GetPtr());
      dumps_->SetServiceSection(
         [](const DumpStateChange &request) { Write(*request.writer, "\nMODULE=RavikService \n"); });
      capture_.Clear();
      // Runs with nothing that throws, and would not get its turn if the dump before had left
      // itself marked as in progress.
      dumps_->DumpState({}, DumpStateChange::kUser);
      EXPECT_EQ(Outline(DumpTesting::DumpLogText(capture_)), Sections("", "User")) << c.name;
   }
}

// Two dumps asked for at once go one after the other, each whole between its frame lines, though
// the second caller comes while the first dump's sections are being written.
TEST_F(DumpStateTest, TwoDumpsAtOnceAreWrittenInTurn) {
   first_->Close();
   std::thread one([&] { dumps_->DumpState({}, DumpStateChange::kUser); });
   // Once First is entered, dump one surely has its turn and is held in mid-dump; starting the
   // second thread earlier would leave open which of the two comes first.
   ASSERT_TRUE(Eventually([&] { return first_->Entered() == 1; }));
   std::thread two([&] { dumps_->DumpState({}, DumpStateChange::kPartition); });
   ZarvTesting::Briefly();
   // A count of 2 would mean that the second dump had got into its sections while the first was
   // still held at the gate.
   EXPECT_EQ(first_->Entered(), 1) << "the second dump waits for the first";
   first_->Open();
   one.join();
   two.join();

   std::vector<std::string> outline = Outline(DumpTesting::DumpLogText(capture_));
   std::vector<std::string> expected = Sections("", "User");
   std::vector<std::string> partition = Sections("", "Partition");
   // The order is certain, not a matter of thread timing: the User dump had its turn before the
   // Partition dump was asked for.
   expected.insert(expected.end(), partition.begin(), partition.end());
   EXPECT_EQ(outline, expected);
}

// --- The dump log ---------------------------------------------------------------------------

TEST_F(DumpStateTest, TheDumpLogIsTheRollingFilesInTheDumpDirectory) {
   ZarvTesting::ScopedSetting syslog("log.outputToSyslog", "false");
   struct Case {
      const char *maxFileNum;
      bool file;
   };
   // Rolling needs at least two files, so a count of 1 makes the creation fail. With syslog
   // switched off as well, that round's dump reaches the sections without leaving any file.
   for (const Case &c : {Case{"10", true}, Case{"1", false}}) {
      TempDir dumpDir;
      ZarvTesting::ScopedSetting directory("ravik.dumpDirectory", dumpDir.path());
      ZarvTesting::ScopedSetting count("log.maxFileNum", c.maxFileNum);
      capture_.Clear();
      // A machinery of its own beside the fixture's dumps_, with no service section set; the
      // fixture's listeners still write into it, because they subscribe to the notification and
      // not to one machinery.
      Ref<RavikDump> dump(new RavikDump());
      dump->CreateDumpLog();
      dump->DumpState({}, DumpStateChange::kIsolation);
      dump->Cancel();

      std::string files;
      DIR *dir = ::opendir(dumpDir.path().c_str());
      ASSERT_NE(dir, nullptr);
      // Only the beginning of the file names is relied on, and readdir gives no fixed order, so
      // the texts of all matching files are joined and searched for pieces.
      for (dirent *entry; (entry = ::readdir(dir)) != nullptr;) {
         std::string name = entry->d_name;
         if (name.rfind("ravikDump", 0) == 0) {
            files += ReadFileText(dumpDir / name);
         }
      }
      ::closedir(dir);
      if (c.file) {
         EXPECT_NE(files.find("BEGIN DUMP"), std::string::npos) << files;
         EXPECT_NE(files.find("Dump Reason=Isolation"), std::string::npos) << files;
         EXPECT_NE(files.find("MODULE=Second"), std::string::npos) << files;
         EXPECT_NE(files.find("END DUMP"), std::string::npos) << files;
         EXPECT_TRUE(ZarvTesting::Texts(capture_, kLogInfo, "RAVIK").empty());
      } else {
         EXPECT_EQ(files, "");
         EXPECT_EQ(ZarvTesting::Texts(capture_, kLogInfo, "RAVIK"),
                   std::vector<std::string>{
                      "Failed to create rollover log writer: At least two log files required. 1 specified"});
         // One entry from the round with ten files and one from this round, as the count runs on
         // through the loop.
         EXPECT_EQ(first_->Entered(), 2) << "the dump was still written, for syslog's sake";
      }
   }
}

// --- Asked-for dumps on the simulated clock ---------------------------------------------------

class DumpRequestTest : public NotifyingTest {
protected:
   DumpRequestTest() { Vask::Notifications::AddListener<DumpStateChange>(recorder_.GetPtr()); }
   // The order matters: first no further poll pass may start, then a dump held at the gate is let
   // go, then asked-for dumps finish, and only then are the listeners removed. gate_ is added by
   // one test only but is removed here for all of them.
   ~DumpRequestTest() override {
      DumpRavikState::StopPollForTest();
      gate_->Open();
      EXPECT_TRUE(DumpTesting::WaitForFailoverDumps());
      Vask::Notifications::RemoveListener<DumpStateChange>(recorder_.GetPtr());
      Vask::Notifications::RemoveListener<DumpStateChange>(gate_.GetPtr());
   }

   // The reasons of the dumps written so far, once nothing asked for is left.
   std::vector<uint32_t> Written() {
      // Asked-for dumps run on a pool thread, so reading without this wait could miss one. The
      // gate must be open by now, as a dump held there does not finish.
      EXPECT_TRUE(DumpTesting::WaitForFailoverDumps());
      return recorder_->Reasons();
   }

   ZarvTesting::WatchedClock &clock_ = ZarvTesting::NewClock();
   // Put in place before dumps_ is made, so the machinery never sees the real clock; it is also
   // taken away only after dumps_ is gone.
   Brask::System::ScopedClock useClock_{clock_};
   DumpTesting::ScopedDumps dumps_;
   Ref<DumpTesting::DumpRecorder> recorder_{new DumpTesting::DumpRecorder()};
   Ref<SectionWriter> gate_{new SectionWriter("Gate")};
};

// The hour holds back Partition, FailoverStart and Isolation dumps, counted from the start of the
// last dump asked for by any reason; a dump of the API or the signal counts for nothing.
TEST_F(DumpRequestTest, FrequentReasonsAreWrittenAtMostOnceAnHour) {
   using D = DumpStateChange;
   struct Step {
      int64_t at;  // minutes from the start
      uint32_t reason;
      bool direct;  // as "dumpDebugInfo" asks, not through Dump
      std::vector<uint32_t> written;
   };
   // The hour runs from minute 0, so 10 is dropped and 60, exactly an hour later, is written. The
   // direct dump at 20 does not move it. FailoverEnd at 70 and User at 71 are not held back, but
   // each starts the hour anew. So 130 is dropped, 59 minutes after 71 though 70 minutes after the
   // last Partition, and 131 is written.
   const Step steps[] = {
      {0, D::kPartition, false, {D::kPartition}},
      {10, D::kPartition, false, {D::kPartition}},
      {20, D::kUser, true, {D::kPartition, D::kUser}},
      {60, D::kPartition, false, {D::kPartition, D::kUser, D::kPartition}},
      {70, D::kFailoverEnd, false, {D::kPartition, D::kUser, D::kPartition, D::kFailoverEnd}},
      {71, D::kUser, false, {D::kPartition, D::kUser, D::kPartition, D::kFailoverEnd, D::kUser}},
      {130, D::kIsolation, false, {D::kPartition, D::kUser, D::kPartition, D::kFailoverEnd, D::kUser}},
      {131,
       D::kFailoverStart,
       false,
       {D::kPartition, D::kUser, D::kPartition, D::kFailoverEnd, D::kUser, D::kFailoverStart}},
   };
   const int64_t start = clock_.MonotonicMicros();
   for (const Step &s : steps) {
      // Moves by the distance from the present time to the step's minute, so the steps stay on
      // their minutes counted from the start.
      clock_.Advance(start + s.at * kMinute - clock_.MonotonicMicros());
      if (s.direct) {
         dumps_->DumpState({}, s.reason);
      } else {
         dumps_->Dump(s.reason);
      }
      // Waiting here also makes sure that an asked-for dump has started and ended at its step's
      // minute, before the next step moves the clock.
      EXPECT_EQ(Written(), s.written) << "at minute " << s.at;
   }
}

// A dump asked for while one is being written is written after it, whatever the gap of the first.
TEST_F(DumpRequestTest, FailoverEndRightAfterFailoverStartIsWritten) {
   // Closed before the listener is added, so the very first dump is already held.
   gate_->Close();
   Vask::Notifications::AddListener<DumpStateChange>(gate_.GetPtr());
   dumps_->Dump(DumpStateChange::kFailoverStart);
   // The first dump must be under way before the second is asked for. A request that comes while
   // the first is only armed would change its reason, and a single FailoverEnd dump would be
   // written.
   ASSERT_TRUE(Eventually([&] { return gate_->Entered() == 1; }));
   dumps_->Dump(DumpStateChange::kFailoverEnd);
   gate_->Open();
   EXPECT_EQ(Written(), (std::vector<uint32_t>{DumpStateChange::kFailoverStart, DumpStateChange::kFailoverEnd}));
}

TEST_F(DumpRequestTest, ACancelledMachineryAsksForNothing) {
   dumps_->Cancel();
   dumps_->Dump(DumpStateChange::kUser);
   // Real time for a dump that was started in spite of the cancel to show itself; an immediate
   // look could pass too early.
   ZarvTesting::Briefly();
   EXPECT_TRUE(Written().empty());
}

// --- The dump-request poll --------------------------------------------------------------------

TEST_F(DumpRequestTest, PollIntervalsAreReadAsTheyFitTheTimer) {
   struct Case {
      const char *value;  // null: unset
      uint32_t seconds;
   };
   // 4294967296 is 2^32, whose low 32 bits are 0, so it gives the default 10. The low 32 bits of
   // -1 are 4294967295, which is cut to 4294. 4295 seconds are 4,295,000,000 microseconds, just
   // above the 32-bit limit of 4,294,967,295, while 4294 seconds still fit. "ten" is no number and
   // gives the default.
   for (const Case &c : {Case{nullptr, 10}, Case{"0", 10}, Case{"4294967296", 10}, Case{"7", 7}, Case{"4294", 4294},
                         Case{"4295", 4294}, Case{"-1", 4294}, Case{"ten", 10}}) {
      // Holds a setting only when the case has a value, and undoes it at the end of the round, so
      // the null case really reads an unset one.
      std::optional<ZarvTesting::ScopedSetting> setting;
      if (c.value != nullptr) {
         setting.emplace("ravik.dumpRequestPollInterval", c.value);
      }
      DumpRavikState::ReadPollInterval();
      EXPECT_EQ(DumpRavikState::GetPollInterval(), c.seconds) << (c.value ? c.value : "unset");
   }
}

// SIGUSR2 gives one User dump at the next pass, however many came since the last one; an interval
// of 0 polls every 10 seconds.
TEST_F(DumpRequestTest, TheSignalFlagGivesOneUserDumpAtTheNextPass) {
   ZarvTesting::ScopedSetting interval("ravik.dumpRequestPollInterval", "0");
   DumpRavikState::ReadPollInterval();
   Vask::gDumpRequested.store(1);
   // Writes the dump before it returns, so the next check needs no waiting. It also schedules the
   // next pass 10 seconds ahead on the simulated clock, which the rest of the test depends on.
   DumpRavikState::ProcessStateDumpRequest();
   EXPECT_EQ(recorder_->Reasons(), std::vector<uint32_t>{DumpStateChange::kUser}) << "on the calling thread";
   EXPECT_EQ(Vask::gDumpRequested.load(), 0);

   Vask::OnDumpSignal(SIGUSR2);
   Vask::OnDumpSignal(SIGUSR2);
   // One microsecond short of the next pass. The two signals have only set the flag, which keeps
   // no count, so a single dump is due.
   clock_.Advance(10 * kSecond - 1);
   ZarvTesting::Briefly();
   EXPECT_EQ(recorder_->Reasons().size(), 1u) << "not before the interval";
   clock_.Advance(1);
   // A scheduled pass does not run on the test's thread, so its dump and the cleared flag are
   // waited for, unlike after the direct call above.
   EXPECT_TRUE(Eventually([&] { return recorder_->Reasons().size() == 2; }));
   EXPECT_TRUE(Eventually([&] { return Vask::gDumpRequested.load() == 0; }));

   // The pass after without a signal writes nothing.
   clock_.Advance(10 * kSecond);
   // Nothing is expected to change, so there is no condition to wait for; the pause gives an
   // unwanted third dump time to be recorded.
   ZarvTesting::Briefly();
   EXPECT_EQ(recorder_->Reasons(), (std::vector<uint32_t>{DumpStateChange::kUser, DumpStateChange::kUser}));
}

// A dump file is written as root: a name names a file of the log directory and nothing else.
TEST_F(DumpStateTest, ANameThatLeavesTheLogDirectoryIsRefusedAndNothingIsWritten) {
   // Two levels down, so that a climb of two still lands in the test's own directory.
   TempDir root;
   ASSERT_EQ(::mkdir((root / "log").c_str(), 0700), 0);
   ASSERT_EQ(::mkdir((root / "log/ravik").c_str(), 0700), 0);
   ZarvTesting::ScopedSetting nested("log.directory", root / "log/ravik");
   // From log/ravik, "../../x" and "sub/../../../x" lead to the x in root, and "../x" to log/x.
   // "log/../x" and the full path of y would end up inside the log directory, yet they are refused
   // too, because a name may not hold "/" at all.
   const std::string names[] = {"../../x",           "../x", "..", ".", "", "sub/../../../x", "log/../x", root / "x",
                                root / "log/ravik/y"};
   for (const std::string &name : names) {
      capture_.Clear();
      try {
         dumps_->DumpState(Name(name), DumpStateChange::kUser);
         ADD_FAILURE() << "'" << name << "' was taken";
      } catch (const Pektra::Fault::InvalidArgument::Exception &) {
      }
      // Exactly one error per name, with the name as it was given; for the empty name the line
      // ends after the space.
      EXPECT_EQ(ZarvTesting::Texts(capture_, kLogError, "RAVIK"),
                std::vector<std::string>{"Refusing dump file name " + name});
      EXPECT_EQ(first_->Entered(), 0) << "no section runs for '" << name << "'";
   }
   for (const char *path : {"x", "log/x", "log/ravik/y"}) {
      EXPECT_NE(::access((root / path).c_str(), F_OK), 0) << path;
   }
   EXPECT_EQ(DumpTesting::DumpLogText(capture_), "") << "nothing went to the dump log";
}

// A control character passes every check of the path, yet gives a file whose name listings and the
// tools reading the directory show as something else, or across two lines.
TEST_F(DumpStateTest, ANameWithAControlCharacterIsRefusedAndNothingIsWritten) {
   // Lists whatever the log directory holds, including "." and "..". Sorting is needed because
   // readdir promises no order and two listings are compared.
   const auto entries = [this] {
      std::vector<std::string> names;
      if (DIR *dir = ::opendir(logDir_.path().c_str())) {
         while (const dirent *entry = ::readdir(dir)) {
            names.push_back(entry->d_name);
         }
         ::closedir(dir);
      }
      std::sort(names.begin(), names.end());
      return names;
   };
   // Comparing whole listings finds a stray file under whatever name it was made; looking up each
   // refused name would miss one that was cut or changed on the way.
   const std::vector<std::string> before = entries();
   // Each form shows as something other than the file it is: split over lines, reordered (an
   // override turns "dump-gpj.sh" into what reads as "dump-hs.jpg"), or with a character no one sees.
   const std::string names[] = {
      // C0 and DEL
      "rev5-dump-a\nb", "dump\n", "a\rb", "tab\there", std::string("nul\0x", 5), "\x01dump", "bell\a", "esc\x1b[2J",
      "del\x7f",
      // C1, in UTF-8: next line, the first and the last, and the control sequence introducer
      "dump\u0085b", "\u0080dump", "dump\u009f", "dump\u009b2J",
      // the line and paragraph separators
      "dump\u2028b", "dump\u2029b",
      // the bidirectional marks, embeddings, overrides and isolates
      "dump-\u202egpj.sh", "\u202adump", "\u202bdump", "\u202cdump", "\u202ddump", "\u2066dump", "\u2067dump",
      "\u2068dump", "\u2069dump", "dump\u200e", "dump\u200f", "dump\u061c",
      // other format characters: zero-width space and joiner, word joiner, byte order mark, soft
      // hyphen, a tag
      "du\u200bmp", "du\u200dmp", "du\u2060mp", "\ufeffdump", "du\u00admp", "dump\U000E0041",
      // bytes that are no UTF-8: a bare C1 byte, an overlong newline, a lone lead byte, a surrogate,
      // beyond the last code point
      "dump\x85", "dump\xc0\x8a", "dump\xc2", "dump\xed\xa0\x80", "dump\xf4\x90\x80\x80"};
   // The name with a zero byte is built with its length, so it arrives as five bytes; made from
   // the bare literal it would end at "nul" and be an ordinary name.
   for (const std::string &name : names) {
      capture_.Clear();
      try {
         dumps_->DumpState(Name(name), DumpStateChange::kUser);
         ADD_FAILURE() << "'" << name << "' was taken";
      } catch (const Pektra::Fault::InvalidArgument::Exception &e) {
         auto *fault = static_cast<Pektra::Fault::InvalidArgument *>(e.GetFault());
         // The fault also names the argument it is about, so the caller of the API learns which
         // one was refused.
         EXPECT_TRUE(fault->invalidProperty.isSet && fault->invalidProperty.value.text == "filename") << name;
      }
      // The log shows the control characters escaped.
      const std::vector<std::string> errors = ZarvTesting::Texts(capture_, kLogError, "RAVIK");
      // Only the front is compared, because the log line shows the name escaped and not byte for
      // byte as it was given.
      EXPECT_TRUE(errors.size() == 1 && errors[0].rfind("Refusing dump file name ", 0) == 0) << name;
      EXPECT_EQ(first_->Entered(), 0) << "no section runs for '" << name << "'";
   }
   EXPECT_EQ(entries(), before);
   EXPECT_EQ(DumpTesting::DumpLogText(capture_), "") << "nothing went to the dump log";
}

}  // namespace
