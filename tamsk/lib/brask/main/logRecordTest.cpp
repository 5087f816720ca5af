/*
 * Checks what a log call puts into its sink: the line header, escaping, the thread's context,
 * buffering, nested records and the component name. The tests log through two root loggers that
 * share a recording sink, one with the header and one without, and compare the sink's text or call
 * counts. Where the header's time matters, a simulated clock and a chosen time zone fix it.
 */
#include <gtest/gtest.h>

#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logOutput.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/brask/system/thread.h"

using namespace Brask;
using namespace Brask::Service;

namespace {

// Records every call, so tests can see how a record reached the sink.
class CallRecorder : public Writer, public ObjectImpl {
public:
   void Write(const char *data, int32_t length) override {
      text.append(data, static_cast<size_t>(length));
      ++writes;
   }
   void Close() override {}
   void Flush() override { ++flushes; }

   std::string text;
   int writes = 0;
   int flushes = 0;
};

// timegm reads the fields as UTC whatever TZ says. struct tm counts years from 1900 and months
// from 0, so March 2021 is 121 and 2.
int64_t UtcMicros(int year, int month, int day, int hour, int minute, int second, int millis) {
   struct tm parts {};
   parts.tm_year = year - 1900;
   parts.tm_mon = month - 1;
   parts.tm_mday = day;
   parts.tm_hour = hour;
   parts.tm_min = minute;
   parts.tm_sec = second;
   return static_cast<int64_t>(timegm(&parts)) * 1000000 + millis * 1000;
}

class ScopedTimeZone {
public:
   explicit ScopedTimeZone(const char *zone) {
      const char *old = std::getenv("TZ");
      _had = old != nullptr;
      if (_had) {
         // Copied, because setenv may change or free the text that getenv returned.
         _old = old;
      }
      setenv("TZ", zone, 1);
      tzset();
   }
   ~ScopedTimeZone() {
      if (_had) {
         setenv("TZ", _old.c_str(), 1);
      } else {
         // An unset TZ means the system's local zone and is not the same as an empty one, hence
         // the flag beside the saved text.
         unsetenv("TZ");
      }
      tzset();
   }

private:
   bool _had;
   std::string _old;
};

std::string ThreadField() {
   char text[32];
   std::snprintf(text, sizeof text, "%05d", System::GetCurrentThreadId());
   return text;
}

class LogRecordTest : public ::testing::Test {
protected:
   void SetUp() override {
      sink = MakeRef<CallRecorder>();
      root = CreateRootLogger(Ref<Writer>(sink), "file", "RecordRoot", false);
      bare = CreateRootLogger(Ref<Writer>(sink), "file", "RecordBare", true);
   }
   // These settings belong to the thread or the process, not to the fixture, so the next test
   // would see them.
   void TearDown() override {
      SetLogContext("opId", "");
      SetUseOldLogPrefix(false);
      SetLogFastPath(true);
   }

   Ref<CallRecorder> sink;
   Ref<Logger> root;
   Ref<Logger> bare;  // no line prefix: the sink sees the message alone
};

TEST_F(LogRecordTest, LineMatchesTheDocumentedLayoutInBothForms) {
   ScopedTimeZone utc("UTC");
   System::SimulatedClock clock(1000000, UtcMicros(2021, 3, 4, 5, 6, 7, 89));
   System::ScopedClock installed(clock);
   Ref<Logger> cluster = CreateLogger(root, "Cluster");
   SetLogContext("opId", "4a3f");

   Log(cluster, kLogInfo, "Am now master");
   SetUseOldLogPrefix(true);
   Log(cluster, kLogInfo, "Am now master");

   std::string tid = ThreadField();
   EXPECT_EQ(sink->text, "2021-03-04T05:06:07.089Z info -[" + tid + "] [Originator@" +
                            std::to_string(RAVIK_LOG_ENTERPRISE_NUMBER) +
                            " sub=Cluster opId=4a3f] Am now master\n"
                            "2021-03-04T05:06:07.089Z [" +
                            tid + " info 'Cluster' opId=4a3f] Am now master\n");
}

TEST_F(LogRecordTest, ZoneDateAndContextOrderFollowTheThread) {
   ScopedTimeZone zone("XYZ+03:30");  // three and a half hours west of UTC
   // Local time is 02:00 minus 3:30, so 22:30 on the day before.
   System::SimulatedClock clock(1000000, UtcMicros(2021, 3, 4, 2, 0, 0, 5));
   System::ScopedClock installed(clock);
   SetLogContext("opId", "b");
   // Set second but printed first: the context comes out in key order, and 'D' sorts before 'd'.
   SetLogContext("opID", "a");
   Log(root, kLogWarning, "x");
   clock.Advance(3600LL * 1000000);  // local midnight passes
   Log(root, kLogWarning, "y");
   SetLogContext("opID", "");
   EXPECT_NE(sink->text.find("2021-03-03T22:30:00.005-03:30 warning -["), std::string::npos) << sink->text;
   EXPECT_NE(sink->text.find("sub=RecordRoot opID=a opId=b] x\n"), std::string::npos) << sink->text;
   EXPECT_NE(sink->text.find("2021-03-03T23:30:00.005-03:30"), std::string::npos) << sink->text;
   // Takes local time from 23:30 on March 3 to 00:30 on March 4, so the date in the header has to
   // change too.
   clock.Advance(3600LL * 1000000);
   Log(root, kLogWarning, "z");
   EXPECT_NE(sink->text.find("2021-03-04T00:30:00.005-03:30 warning"), std::string::npos) << sink->text;
}

// Each line's prefix is copied from per-thread parts that change with the second, the zone and the
// component name: every change shows in the very next line, even within the same second.
TEST_F(LogRecordTest, PrefixFollowsZoneComponentAndSecondChangesAtOnce) {
   System::SimulatedClock clock(1000000, UtcMicros(2021, 3, 4, 5, 6, 7, 89));
   System::ScopedClock installed(clock);
   const std::string tail =
      "[" + ThreadField() + "] [Originator@" + std::to_string(RAVIK_LOG_ENTERPRISE_NUMBER) + " sub=RecordRoot] ";
   struct Step {
      const char *zone;
      const char *component;
      int64_t advanceMicros;
      std::string line;
   } steps[] = {
      {"UTC", "-", 0, "2021-03-04T05:06:07.089Z info -" + tail + "a\n"},
      {"UTC", "-", 1000, "2021-03-04T05:06:07.090Z info -" + tail + "a\n"},
      {"XYZ+03:30", "-", 0, "2021-03-04T01:36:07.090-03:30 info -" + tail + "a\n"},
      {"XYZ+03:30", "agent", 0, "2021-03-04T01:36:07.090-03:30 info agent" + tail + "a\n"},
      {"UTC", "agent", 910000, "2021-03-04T05:06:08.000Z info agent" + tail + "a\n"},
   };
   // The steps in turn: the start, the same second a millisecond later, another zone (05:06 minus
   // 3:30 is 01:36), another component name, and UTC again in a new second, as 7.090 s plus 910000
   // microseconds is 8.000 s.
   for (const Step &step : steps) {
      ScopedTimeZone zone(step.zone);
      SetLogComponentName(step.component);
      clock.Advance(step.advanceMicros);
      sink->text.clear();
      Log(root, kLogInfo, "a");
      EXPECT_EQ(sink->text, step.line);
   }
   SetLogComponentName("-");
}

TEST_F(LogRecordTest, ControlBytesAreEscapedAndNewlinesContinue) {
   // The literal is split after \x07 and \x1b because the b and the e that follow would be read as
   // further hex digits. The message's last newline gives an arrow too, before the newline that
   // ends the record.
   Log(bare, kLogInfo, "%1",
       "a\x07"
       "b\x7f\tc\r\xc3\xa9\x1b"
       "end\nnext\n");
   EXPECT_EQ(sink->text,
             "a\\x07b\\x7f\tc\r\xc3\xa9\\x1b"
             "end\n--> next\n--> \n");
}

TEST_F(LogRecordTest, ContextSetReturnsThePreviousValue) {
   EXPECT_EQ(SetLogContext("ctxKey", ""), "");
   EXPECT_EQ(SetLogContext("ctxKey", "one"), "");
   EXPECT_EQ(SetLogContext("ctxKey", "one"), "one");
   EXPECT_EQ(GetLogContext("ctxKey"), "one");
   EXPECT_EQ(SetLogContext("ctxKey", ""), "one");
   EXPECT_EQ(GetLogContext("ctxKey"), "");
}

TEST_F(LogRecordTest, RecordUpTo2048BytesGoesOutInOneWriteAndOneMoreIsChunkedAndFlushed) {
   Log(bare, kLogInfo, "%1", std::string(2047, 'a'));  // with its newline: 2048
   EXPECT_EQ(sink->writes, 1);
   EXPECT_EQ(sink->flushes, 0);

   sink->text.clear();
   sink->writes = 0;
   // The 2048 bytes fill the buffer and the newline no longer fits: the first write goes out under
   // the lock, the newline follows in a second one, and FinishRecord then flushes the sink once.
   Log(bare, kLogInfo, "%1", std::string(2048, 'b'));
   EXPECT_GT(sink->writes, 1);
   EXPECT_EQ(sink->flushes, 1);
   EXPECT_EQ(sink->text, std::string(2048, 'b') + "\n");
}

TEST_F(LogRecordTest, WithoutTheFastPathEveryRecordFlushes) {
   SetLogFastPath(false);
   Log(bare, kLogInfo, "one");
   Log(bare, kLogInfo, "two");
   EXPECT_EQ(sink->flushes, 2);
   EXPECT_EQ(sink->text, "one\ntwo\n");
}

// A log argument whose formatting logs again, `depth` levels deep.
struct Nesting {
   Logger *logger;
   int depth;
};

void LogNested(Writer &out, const void *value, const char *) {
   const Nesting &n = **static_cast<const Nesting *const *>(value);
   if (n.depth > 0) {
      Nesting inner{n.logger, n.depth - 1};
      Log(n.logger, kLogInfo, "inner%1 %2", n.depth, FormatArg(&LogNested, &inner));
   }
   // By now the inner record has ended and its buffer is off the list, so this byte goes to the
   // record that is being formatted here.
   out.Write("!", 1);
}

TEST_F(LogRecordTest, NestedRecordsAreMarkedAndWrittenBeforeTheOuterOne) {
   Nesting n{bare.GetPtr(), 2};
   Log(bare, kLogInfo, "outer %1", FormatArg(&LogNested, &n));
   // Each record is handed over when it ends, so the innermost comes first; the outer text waits
   // in its buffer meanwhile.
   EXPECT_EQ(sink->text,
             "(Log recursion level 3) inner1 !\n"
             "(Log recursion level 2) inner2 !\n"
             "outer !\n");
}

TEST_F(LogRecordTest, NestedRecordOfALongRecordLandsBeforeItsRemainder) {
   Nesting n{bare.GetPtr(), 1};
   std::string head(3000, 'h');
   // 3000 bytes exceed the buffer, so the outer record's head goes out early and this thread keeps
   // the exclusive lock. The nested record is then written under that hold, which works because
   // the lock is recursive per thread.
   Log(bare, kLogInfo, "%1%2tail", head, FormatArg(&LogNested, &n));
   EXPECT_EQ(sink->text, head + "(Log recursion level 2) inner1 !\n!tail\n");
}

TEST_F(LogRecordTest, FourthNestedRecordAbortsTheProcess) {
   // The outer record and three nested ones would need four buffers, one over the limit of three.
   Nesting n{bare.GetPtr(), 3};
   EXPECT_DEATH(Log(bare, kLogInfo, "outer %1", FormatArg(&LogNested, &n)), "");
}

TEST_F(LogRecordTest, ComponentNameIsOneTo48Bytes) {
   std::string fortyEight(48, 'c');
   SetLogComponentName(fortyEight);
   EXPECT_EQ(std::string(GetLogComponentName()), fortyEight);
   try {
      SetLogComponentName(fortyEight + "x");
      ADD_FAILURE() << "49 bytes accepted";
   } catch (const InvalidArgumentException &e) {
      EXPECT_STREQ(e.what(), "Component name is longer than 48 bytes. Must be 1-48 USASCII characters.");
   }
   EXPECT_THROW(SetLogComponentName(""), InvalidArgumentException);
   EXPECT_EQ(std::string(GetLogComponentName()), fortyEight);
   Log(root, kLogError, "named");
   EXPECT_NE(sink->text.find(" error " + fortyEight + "["), std::string::npos);
   // TearDown does not reset the component name, so it is put back here.
   SetLogComponentName("-");
}

TEST_F(LogRecordTest, FailingFormatArgumentStillEndsTheRecord) {
   auto throwing = [](Writer &out, const void *, const char *) {
      out.Write("part", 4);
      throw InvalidStateException();
   };
   Log(bare, kLogInfo, "before %1 after", FormatArg(+throwing, nullptr));
   Log(bare, kLogInfo, "next");
   // " after" is missing since formatting stopped at the throw; "next" carries no recursion mark,
   // which shows that the failed record was closed.
   EXPECT_EQ(sink->text, "before part\nnext\n");
}

}  // namespace
