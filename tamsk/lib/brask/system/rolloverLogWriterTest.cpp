/*
 * Runs the rollover writer against real temporary directories and checks which numbered files
 * exist afterwards and what they hold. Most tests build a writer through the system factory with
 * tiny limits, write records of known length and work out from the byte counts which file each
 * record must be in. The pool state of the calling thread is switched in some tests to cover the
 * deferred clean-up, and has to be put back so that it does not leak into later tests. The last
 * test checks the file roller's name matching directly.
 */
#include "tamsk/lib/brask/system/rolloverLogWriter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "lib/file/tempDirTestSupport.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/system/systemFactory.h"
#include "tamsk/lib/brask/system/threadContext.h"

namespace Brask::System {
namespace {

// Uses lstat, so a symbolic link counts as existing even when its target does not; the tests with
// links rely on this.
bool Exists(const std::string &path) {
   struct stat st;
   return ::lstat(path.c_str(), &st) == 0;
}

// The lines of a plain or gzip-compressed file.
std::vector<std::string> ReadLines(const std::string &path) {
   // gzopen also reads files that are not compressed and passes their bytes through unchanged, so
   // one reader serves both kinds.
   gzFile file = gzopen(path.c_str(), "rb");
   EXPECT_NE(file, nullptr) << path;
   std::string text;
   char buffer[4096];
   int n;
   while (file != nullptr && (n = gzread(file, buffer, sizeof buffer)) > 0) {
      text.append(buffer, n);
   }
   if (file != nullptr) {
      gzclose(file);
   }
   std::vector<std::string> lines;
   std::istringstream in(text);
   for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
   }
   return lines;
}

// Looks just for the fixed middle part of the header line, because the date, time, zone and pid
// around it differ from run to run.
bool IsHeader(const std::string &line) {
   return line.find(" - time the service was last started, Section for ") != std::string::npos;
}

// Ten bytes each: "rec-00017\n".
std::string Record(int i) {
   // The padding to five digits keeps the length at 4 + 5 + 1 = 10 bytes for numbers up to 99999;
   // the tests' file arithmetic depends on that.
   char text[16];
   std::snprintf(text, sizeof text, "rec-%05d\n", i);
   return text;
}

Ref<Writer> MakeWriter(const std::string &dir, int64_t maxSize, int32_t maxFiles, bool compress,
                       LogSectionFunctor header = GetLogHeaderWriter()) {
   Ref<Writer> writer;
   // The same functor serves as onOpen and onClose, so with the default a rolled file both starts
   // and ends with a header line. Passing an empty functor leaves nothing but record bytes in the
   // files.
   GetSystemFactory()->CreateRolloverLogWriter(dir, "x", maxSize, maxFiles, header, header, "", compress, -1, &writer);
   return writer;
}

std::string Link(const std::string &path) {
   char target[4096];
   ssize_t n = ::readlink(path.c_str(), target, sizeof target);
   // readlink does not terminate the target with a null byte, so the string is built from the
   // returned length. An empty result means the path is missing or is not a link.
   return n < 0 ? std::string() : std::string(target, n);
}

// Every record found in the numbered files 1..last, plain or compressed, with the file it was in.
std::map<int, int> CollectRecords(const TempDir &dir, int last) {
   std::map<int, int> found;
   for (int n = 1; n <= last; ++n) {
      std::string plain = dir / ("x-" + std::to_string(n) + ".log");
      // Looks at both forms of each number, so a record left in the plain file as well as in its
      // compressed copy shows up as a duplicate.
      for (const std::string &path : {plain, plain + ".gz"}) {
         if (!Exists(path)) {
            continue;
         }
         for (const std::string &line : ReadLines(path)) {
            if (line.rfind("rec-", 0) == 0) {
               int record = std::stoi(line.substr(4));
               EXPECT_EQ(found.count(record), 0u) << "record " << record << " twice";
               found[record] = n;
            }
         }
      }
   }
   return found;
}

// Every file starts with the header line, and every rolled file also ends with one.
void ExpectHeaders(const std::string &path, bool rolled) {
   std::vector<std::string> lines = ReadLines(path);
   // A fatal assertion leaves the function here, so front and back are not called on an empty
   // vector.
   ASSERT_FALSE(lines.empty()) << path;
   EXPECT_TRUE(IsHeader(lines.front())) << path;
   if (rolled) {
      EXPECT_TRUE(IsHeader(lines.back())) << path;
   }
}

struct WindowCase {
   bool compress;
   bool startsOnPoolThread;  // where the writer is made, and its first file with it
   bool rollsOnPoolThread;  // where the records that roll are written (the clean-up is deferred there)
};

class RollingWindowTest : public ::testing::TestWithParam<WindowCase> {
protected:
   // The state is set on the thread that runs the tests, so it is put back even when an assertion
   // ended the test early.
   void TearDown() override { GetPoolContext().state = kPoolThreadNotEnlisted; }
};

TEST_P(RollingWindowTest, KeepsTheLastThreeFilesWithEveryRecordOfThem) {
   TempDir dir;
   if (GetParam().startsOnPoolThread) {
      GetPoolContext().state = kPoolThreadEnlisted;
   }
   Ref<Writer> writer = MakeWriter(dir.path(), 100, 3, GetParam().compress);
   // Set again after the writer exists, so that the first file and the later rolls can happen
   // under different pool states.
   GetPoolContext().state = GetParam().rollsOnPoolThread ? kPoolThreadEnlisted : kPoolThreadNotEnlisted;
   for (int i = 1; i <= 35; ++i) {
      std::string record = Record(i);
      writer->Write(record.data(), static_cast<int32_t>(record.size()));
   }
   writer->Close();
   // The checks below need the compressed files complete and the plain ones gone, so compression
   // has to be over first.
   WaitForLogCompression();

   // The limit of 100 bytes holds ten records, as header lines are not counted. The 35 records
   // therefore fill x-1 to x-3 and put five into x-4, and a window of three files leaves x-2 to
   // x-4.
   EXPECT_EQ(Link(dir / "x.log"), dir / "x-4.log");
   EXPECT_FALSE(Exists(dir / "x-5.log"));
   EXPECT_FALSE(Exists(dir / "x-1.log"));
   EXPECT_FALSE(Exists(dir / "x-1.log.gz"));
   for (int n = 2; n <= 3; ++n) {
      std::string plain = dir / ("x-" + std::to_string(n) + ".log");
      EXPECT_EQ(Exists(plain), !GetParam().compress) << plain;
      EXPECT_EQ(Exists(plain + ".gz"), GetParam().compress) << plain;
      ExpectHeaders(GetParam().compress ? plain + ".gz" : plain, true);
   }
   ExpectHeaders(dir / "x-4.log", false);

   std::map<int, int> found = CollectRecords(dir, 4);
   // Records 1 to 10 went away with x-1, which leaves 35 - 10 = 25.
   ASSERT_EQ(found.size(), 25u);
   for (int i = 11; i <= 35; ++i) {
      ASSERT_EQ(found.count(i), 1u) << "record " << i << " lost";
      // Gives the file from the record number by integer division: record 11 gives 10 / 10 + 1 =
      // 2, record 20 gives 19 / 10 + 1 = 2 and record 35 gives 34 / 10 + 1 = 4.
      EXPECT_EQ(found[i], (i - 1) / 10 + 1) << "record " << i;
   }
}

INSTANTIATE_TEST_SUITE_P(Cases, RollingWindowTest,
                         ::testing::Values(WindowCase{false, false, false}, WindowCase{true, false, false},
                                           WindowCase{false, true, true}, WindowCase{true, true, true},
                                           // The agent makes its log at start-up, outside the pool.
                                           WindowCase{false, false, true}, WindowCase{true, false, true}));

TEST(RolloverLogWriterTest, UnlimitedFilesKeepEveryRecord) {
   TempDir dir;
   // A file count of -1 switches the removal off, so all four files stay and no record may be
   // missing, compressed or not.
   Ref<Writer> writer = MakeWriter(dir.path(), 100, -1, true);
   for (int i = 1; i <= 35; ++i) {
      std::string record = Record(i);
      writer->Write(record.data(), static_cast<int32_t>(record.size()));
   }
   writer->Close();
   std::map<int, int> found = CollectRecords(dir, 4);
   EXPECT_EQ(found.size(), 35u);
   EXPECT_TRUE(Exists(dir / "x-1.log.gz"));
}

TEST(RolloverLogWriterTest, LongRecordIsSplitIntoFullFiles) {
   TempDir dir;
   // The empty functor keeps header lines out, so the file sizes below are record bytes alone.
   Ref<Writer> writer = MakeWriter(dir.path(), 100, -1, false, [](Writer *) {});
   writer->Write("0123456789", 10);
   std::string record(250, 'a');
   writer->Write(record.data(), 250);
   writer->Close();
   auto size = [&](int n) {
      struct stat st;
      return ::stat((dir / ("x-" + std::to_string(n) + ".log")).c_str(), &st) == 0 ? st.st_size : -1;
   };
   // The long record starts in a new file although x-1 still has room for 90 bytes. Its 250 bytes
   // then become 100, 100 and 50, and no empty fifth file is made.
   EXPECT_EQ(size(1), 10);
   EXPECT_EQ(size(2), 100);
   EXPECT_EQ(size(3), 100);
   EXPECT_EQ(size(4), 50);
   EXPECT_EQ(size(5), -1);
}

TEST(RolloverLogWriterTest, RecordThatFillsTheFileExactlyDoesNotRoll) {
   TempDir dir;
   Ref<Writer> writer = MakeWriter(dir.path(), 20, -1, false, [](Writer *) {});
   writer->Write("0123456789", 10);
   writer->Write("0123456789", 10);
   // Twenty bytes bring the allowance to exactly 0 without a roll; the file is changed by the next
   // byte, not by reaching the limit.
   EXPECT_FALSE(Exists(dir / "x-2.log"));
   writer->Write("z", 1);
   EXPECT_TRUE(Exists(dir / "x-2.log"));
}

TEST(RolloverLogWriterTest, FailedRollKeepsWritingToTheCurrentFile) {
   TempDir dir;
   std::string logDir = dir / "logs";
   ASSERT_EQ(::mkdir(logDir.c_str(), 0755), 0);
   Ref<Writer> writer = MakeWriter(logDir, 20, -1, false, [](Writer *) {});
   writer->Write("0123456789", 10);
   // The directory goes away under the open file: the next roll cannot create its file, and the
   // writer reports the missing path.
   std::string moved = dir / "moved";
   ASSERT_EQ(::rename(logDir.c_str(), moved.c_str()), 0);
   // Ten of the 20 bytes are used, so 15 more need a roll. It fails, the allowance goes back to
   // 20, and the record is written to the old file before the exception comes out, leaving 5.
   EXPECT_THROW(writer->Write("abcdefghijklmno", 15), FileIONotFoundException);
   // A whole file's allowance goes on into the old file before the next try.
   writer->Write("pqrst", 5);
   ASSERT_EQ(::rename(moved.c_str(), logDir.c_str()), 0);
   // The five bytes before this used up the allowance, so this record makes the second attempt,
   // which succeeds now that the directory is back.
   writer->Write("ABCDEFGHIJ", 10);
   writer->Close();

   std::vector<std::string> first = ReadLines(logDir + "/x-1.log");
   ASSERT_EQ(first.size(), 2u);
   // The first record has no newline, so the failure line continues it; the newline that ends the
   // failure line puts the later records on a line of their own.
   EXPECT_EQ(first[0].rfind("0123456789Failed to roll: ", 0), 0u) << first[0];
   EXPECT_EQ(first[1], "abcdefghijklmnopqrst");
   EXPECT_EQ(ReadLines(logDir + "/x-2.log"), std::vector<std::string>{"ABCDEFGHIJ"});
}

// A roll whose new file was made but could not be opened for writing (its header failed) leaves
// that file behind; it leaves the keep window like every other file.
TEST(RolloverLogWriterTest, AFileWhoseRollFailedIsRemovedWithTheOthers) {
   TempDir dir;
   // Puts the pool state back in its destructor, also when the test is left early. It is declared
   // before the writer and so is destroyed after it.
   struct OnPoolThread {
      OnPoolThread() { GetPoolContext().state = kPoolThreadEnlisted; }
      ~OnPoolThread() { GetPoolContext().state = kPoolThreadNotEnlisted; }
   } onPool;
   int opened = 0;
   LogSectionFunctor onOpen = [&opened](Writer *) {
      // The first call belongs to the constructor and the second to the roll to x-2, so the third
      // call is the roll to x-3.
      if (++opened == 3) {
         throw InternalErrorException("no header today");
      }
   };
   Ref<Writer> writer;
   GetSystemFactory()->CreateRolloverLogWriter(
      dir.path(), "x", 10, 2, onOpen, [](Writer *) {}, "", false, -1, &writer);
   int failures = 0;
   for (int i = 0; i < 8; ++i) {
      try {
         // Each record fills a file, so every write after the first one rolls. The third write
         // fails to open x-3 and goes into x-2; the fourth goes on to x-4, because the number 3 is
         // used up.
         writer->Write("0123456789", 10);
      } catch (const InternalErrorException &) {
         ++failures;
      }
   }
   writer->Close();
   EXPECT_EQ(failures, 1);
   std::vector<int> left;
   for (int n = 1; n <= 12; ++n) {
      if (Exists(dir / ("x-" + std::to_string(n) + ".log"))) {
         left.push_back(n);
      }
   }
   // The eighth write ends in x-8, and a window of two leaves x-7 and x-8. A leftover x-3 would
   // show up in this list.
   EXPECT_EQ(left, (std::vector<int>{7, 8}));
}

TEST(RolloverLogWriterTest, NumberingContinuesAfterTheHighestRollerFile) {
   TempDir dir;
   dir.Write("x-7.log.gz", "");
   dir.Write("x-3.log", "");
   Ref<Writer> writer = MakeWriter(dir.path(), 100, -1, false);
   // The compressed x-7 counts for the numbering like a plain file, so the next number is 7 + 1 =
   // 8. The constructor already creates the file, so no write is needed.
   EXPECT_TRUE(Exists(dir / "x-8.log"));
   EXPECT_EQ(Link(dir / "x.log"), dir / "x-8.log");
}

TEST(RolloverLogWriterTest, ForeignNamesAreIgnoredAndKept) {
   TempDir dir;
   const char *names[] = {"x-07.log", "x-0.log", "x-7.log.bak", "y-7.log", "x-7.logx", "xx-7.log"};
   for (const char *name : names) {
      dir.Write(name, "keep");
   }
   // This link and the directory below have names that fit the pattern but are not regular files,
   // so neither may raise the numbering or be removed.
   ASSERT_EQ(::symlink("/nonexistent", (dir / "x-9.log").c_str()), 0);
   ASSERT_EQ(::mkdir((dir / "x-10.log").c_str(), 0755), 0);
   Ref<Writer> writer = MakeWriter(dir.path(), 10, 2, true, [](Writer *) {});
   for (int i = 0; i < 5; ++i) {
      writer->Write("0123456789", 10);
   }
   // Five records of one file each end in x-5 only if numbering began at 1, which shows that 7, 9
   // and 10 were not taken from the foreign entries.
   EXPECT_TRUE(Exists(dir / "x-5.log"));
   for (const char *name : names) {
      EXPECT_TRUE(Exists(dir / name)) << name;
   }
   EXPECT_TRUE(Exists(dir / "x-9.log"));
   EXPECT_TRUE(Exists(dir / "x-10.log"));
}

TEST(RolloverLogWriterTest, CreationErrors) {
   TempDir dir;
   struct Case {
      std::string directory;
      std::string baseName;
      int32_t maxFiles;
      std::string message;
      int64_t maxFileSize = 100;
   } cases[] = {
      {dir.path(), "x", 1, "At least two log files required. 1 specified"},
      {dir.path(), "x", 0, "At least two log files required. 0 specified"},
      {dir.path(), "a+b", 3, "'a+b' contains unexpected regex meta characters (it matches '[|()^$?*+{}[\\]\\\\]')"},
      {dir.path(), "a(b", 3, "'a(b' contains unexpected regex meta characters (it matches '[|()^$?*+{}[\\]\\\\]')"},
      {dir / "missing", "x", 3, "'" + (dir / "missing") + "' is not a directory"},
      // A file that holds nothing would make every write roll for ever.
      {dir.path(), "x", 3, "The log file size limit must be positive. 0 specified", 0},
      {dir.path(), "x", 3, "The log file size limit must be positive. -1 specified", -1},
   };
   for (const Case &c : cases) {
      Ref<Writer> writer;
      try {
         GetSystemFactory()->CreateRolloverLogWriter(c.directory, c.baseName, c.maxFileSize, c.maxFiles,
                                                     GetLogHeaderWriter(), GetLogHeaderWriter(), "", false, -1,
                                                     &writer);
         // Reached only when the call did not throw; the message tells which case it was.
         ADD_FAILURE() << c.message;
      } catch (const InvalidArgumentException &e) {
         EXPECT_EQ(e.GetMessage(), c.message);
      }
      // A failed creation must leave the output reference empty.
      EXPECT_FALSE(writer);
   }
}

TEST(FileRollerTest, DotInTheBaseNameMatchesOnlyADot) {
   TempDir dir;
   FileRollerImpl roller(dir.path(), "a.b", "-", ".log", "", 3, -1, kRollerKeepLink);
   // MatchName returns the file's number, with or without the compressed suffix, and 0 for a name
   // that does not match.
   EXPECT_EQ(roller.MatchName("a.b-12.log"), 12);
   EXPECT_EQ(roller.MatchName("a.b-12.log.gz"), 12);
   EXPECT_EQ(roller.MatchName("aXb-12.log"), 0);
   EXPECT_THROW(FileRollerImpl(dir.path(), "x", "-", ".log", "", 0, -1, 0), InvalidArgumentException);
}

}  // namespace
}  // namespace Brask::System
