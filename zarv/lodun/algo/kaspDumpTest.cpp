/*
 * These tests pin down the dump readers and the trimming of a dump directory. Reader cases feed
 * literal text through DumpFile and call the readers in sequence on one stream, so each
 * expectation also depends on where the previous call stopped. Trimming cases create files with
 * chosen sizes and ages in a fresh temporary directory and then check which of them still exist.
 * Sizes count in steps of 4096 there, which matters for the limits used.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "zarv/lodun/algo/kaspDump.h"
#include "zarv/lodun/algo/kaspOptions.h"
#include "zarv/lodun/algo/kaspTestSupport.h"

namespace {

using KaspTesting::DumpFile;

// The third token read also swallows the line break after "next", so the first ReadLine gets the
// whole second line. The text ends without a line break to show that "last" is still returned
// before the readers report the end.
TEST(KaspDumpTest, TokenAndLineReaders) {
   DumpFile file("EMPTY_STRING\tword  next\nEMPTY_STRING\nwith blanks\r\nlast");
   // A non-empty start value shows that the placeholder really overwrites the string.
   std::string s = "x";
   ASSERT_TRUE(KaspDump::ReadToken(file.Get(), s));
   EXPECT_EQ(s, "");
   ASSERT_TRUE(KaspDump::ReadToken(file.Get(), s));
   EXPECT_EQ(s, "word");
   ASSERT_TRUE(KaspDump::ReadToken(file.Get(), s));
   EXPECT_EQ(s, "next");
   ASSERT_TRUE(KaspDump::ReadLine(file.Get(), s));
   EXPECT_EQ(s, "");
   ASSERT_TRUE(KaspDump::ReadLine(file.Get(), s));
   EXPECT_EQ(s, "with blanks");
   ASSERT_TRUE(KaspDump::ReadLine(file.Get(), s));
   EXPECT_EQ(s, "last");
   EXPECT_FALSE(KaspDump::ReadLine(file.Get(), s));
   EXPECT_FALSE(KaspDump::ReadToken(file.Get(), s));

   // A word of 300 characters is cut at 255 and still counts as read.
   DumpFile longWord(std::string(300, 'a'));
   ASSERT_TRUE(KaspDump::ReadToken(longWord.Get(), s));
   EXPECT_EQ(s.size(), 255u);
}

TEST(KaspDumpTest, ReadMoRefByTypeName) {
   struct Case {
      const char *text;
      const char *type;  // the test package's type, or null for no reference
      const char *id;
   };
   const Case cases[] = {
      {"tamsk.HostSystem:host-17", "HostSystem", "host-17"},
      {"vim.VirtualMachine:vm-42", "VirtualMachine", "vm-42"},
      {"ResourcePool:resgroup-1:x", "ResourcePool", "resgroup-1:x"},
      {"Datastore:ds-3", "Datastore", "ds-3"},
      {"NULL_MOREF", nullptr, nullptr},
      {"Folder:group-1", nullptr, nullptr},
      {"no-colon", nullptr, nullptr},
   };
   for (const Case &c : cases) {
      // Each text is read both as the rest of a line and as a token with another word after it.
      for (bool atEnd : {false, true}) {
         DumpFile file(std::string(c.text) + (atEnd ? "\n" : "\tafter\n"));
         // The reference starts out set, so the cases without a type prove that ReadMoRef clears
         // it.
         Brask::Ref<Pektra::MoRef> ref = KaspTesting::Ref("Folder", "stale");
         ASSERT_TRUE(KaspDump::ReadMoRef(file.Get(), ref, atEnd));
         if (!c.type) {
            EXPECT_FALSE(ref) << c.text;
            continue;
         }
         ASSERT_TRUE(ref) << c.text;
         EXPECT_TRUE(Pektra::MoRef::AreEqual(ref.GetPtr(), KaspTesting::Ref(c.type, c.id).GetPtr())) << c.text;
      }
   }
   EXPECT_EQ(KaspDump::MoRefText(nullptr), "NULL_MOREF");
   EXPECT_EQ(KaspDump::MoRefText(KaspTesting::Ref("HostSystem", "host-1").GetPtr()), "tamsk.HostSystem:host-1");
}

TEST(KaspDumpTest, ScanChecksRangesAndCounts) {
   int32_t i;
   uint32_t u;
   uint64_t lu;
   size_t n;
   struct Case {
      const char *text;
      bool ok;
   };
   // The values sit on both sides of the int32_t limits. The cases without a final line break
   // still match, because the "\n" in the format accepts an empty run of white space.
   for (const Case &c :
        {Case{"X\t2147483647\n", true}, Case{"X\t2147483648\n", false}, Case{"X\t-2147483648", true},
         Case{"X\t-2147483649", false}, Case{"Y\t1", false}, Case{"X\t", false}, Case{"X\tabc", false}}) {
      DumpFile file(c.text);
      EXPECT_EQ(KaspDump::Scan(file.Get(), "X\t%d\n", &i), c.ok) << c.text;
   }
   DumpFile unsignedText("4294967295 -1 18446744073709551615");
   EXPECT_TRUE(KaspDump::Scan(unsignedText.Get(), "%u", &u));
   EXPECT_EQ(u, 4294967295u);
   // The second read skips the space, meets "-" and collects no digits, so it fails before any
   // conversion.
   EXPECT_FALSE(KaspDump::Scan(unsignedText.Get(), "%u", &u));

   DumpFile counts("C\t5\nabcde");
   EXPECT_TRUE(KaspDump::ScanCount(counts.Get(), "C\t%zu\n", n));
   EXPECT_EQ(n, 5u);
   DumpFile tooMany("C\t6\nabcde");
   EXPECT_FALSE(KaspDump::ScanCount(tooMany.Get(), "C\t%zu\n", n));
   // The count does not fit int32_t, but ScanCount widens "%d"; it is refused because no bytes are
   // left after the line.
   DumpFile huge("C\t1000000000000\n");
   EXPECT_FALSE(KaspDump::ScanCount(huge.Get(), "C\t%d\n", n));
   DumpFile negative("C\t-1\n");
   EXPECT_FALSE(KaspDump::ScanCount(negative.Get(), "C\t%d\n", n));
   DumpFile wide("18446744073709551615");
   EXPECT_TRUE(KaspDump::Scan(wide.Get(), "%lu", &lu));
   EXPECT_EQ(lu, UINT64_MAX);
}

class KaspDumpSpaceTest : public ::testing::Test {
protected:
   void SetUp() override {
      // mkdtemp writes the final name into its argument, so this must be a writable array and not
      // a pointer to a literal.
      char pattern[] = "/tmp/kaspDumpSpaceXXXXXX";
      ASSERT_NE(mkdtemp(pattern), nullptr);
      _dir = pattern;
   }
   void TearDown() override { std::filesystem::remove_all(_dir); }

   // A file of size bytes whose modification time is age seconds before a fixed instant.
   void MakeFile(const std::string &name, off_t size, int age) {
      // The assertions below return from this helper only; the calling test goes on after a
      // failure here.
      std::string path = _dir + "/" + name;
      FILE *f = fopen(path.c_str(), "w");
      ASSERT_NE(f, nullptr);
      fclose(f);
      // truncate sets the length without writing data, so files of many megabytes are quick to
      // make.
      ASSERT_EQ(truncate(path.c_str(), size), 0);
      // The times are set last because truncate changes the modification time. A larger age means
      // an older file.
      struct timeval times[2] = {{1700000000 - age, 0}, {1700000000 - age, 0}};
      ASSERT_EQ(utimes(path.c_str(), times), 0);
   }
   bool Exists(const std::string &name) { return std::filesystem::exists(_dir + "/" + name); }

   std::string _dir;
};

// Three dumps count 700416 each, 2101248 together, against a limit of 1048576. Removing the oldest
// leaves 1400832, still too much, and removing the second leaves 700416. The text file is older
// and larger, but it does not match the pattern and so is neither counted nor deleted.
TEST_F(KaspDumpSpaceTest, DeletesOldestUntilWithinTheLimit) {
   MakeFile("0000000001-mapVm.dump", 700000, 30);
   MakeFile("0000000002-mapVm.dump", 700000, 20);
   MakeFile("0000000003-mapVm.dump.gz", 700000, 10);
   MakeFile("notes.txt", 5000000, 40);
   KaspOptions options(_dir);
   ASSERT_EQ(options.SetOption("DumpSpace", "1"), 0);
   KaspEnforceDumpSpace(_dir + "/0000000003-mapVm.dump.gz", options);
   EXPECT_FALSE(Exists("0000000001-mapVm.dump"));
   EXPECT_FALSE(Exists("0000000002-mapVm.dump"));
   EXPECT_TRUE(Exists("0000000003-mapVm.dump.gz"));
   EXPECT_TRUE(Exists("notes.txt"));
}

// Both files together count 1400832, more than one megabyte, so a.dump would go if any of the
// calls below reached the deletion loop. The last call sets the limit to exactly that total, which
// is still accepted.
TEST_F(KaspDumpSpaceTest, LimitsThatNeverTrim) {
   MakeFile("a.dump", 700000, 30);
   MakeFile("b.dump", 700000, 20);
   KaspOptions options(_dir);
   for (const char *space : {"-1", "0"}) {
      ASSERT_EQ(options.SetOption("DumpSpace", space), 0);
      KaspEnforceDumpSpace(_dir + "/b.dump", options);
      EXPECT_TRUE(Exists("a.dump")) << space;
   }
   ASSERT_EQ(options.SetOption("DumpSpace", "1"), 0);
   KaspEnforceDumpSpace("b.dump", options);  // no directory
   KaspEnforceDumpSpace("", options);
   EXPECT_TRUE(Exists("a.dump"));
   // Exactly at the limit (two files of 512 KiB) nothing goes.
   EXPECT_TRUE(KaspDump::TrimDirectory(_dir, "*.dump*", 700416 * 2));
   EXPECT_TRUE(Exists("a.dump"));
}

// Alone, the big file is the newest and stays at any limit. Once the tiny file is newer, the total
// is 5001216 + 4096; deleting the big one leaves exactly the limit of 4096.
TEST_F(KaspDumpSpaceTest, TheNewestFileStaysEvenAboveTheLimit) {
   MakeFile("big.dump", 5000000, 10);
   EXPECT_TRUE(KaspDump::TrimDirectory(_dir, "*.dump*", 1048576));
   EXPECT_TRUE(Exists("big.dump"));
   MakeFile("tiny.dump", 1, 5);  // counts as 4096
   EXPECT_TRUE(KaspDump::TrimDirectory(_dir, "*.dump*", 4096));
   EXPECT_FALSE(Exists("big.dump"));
   EXPECT_TRUE(Exists("tiny.dump"));
}

TEST_F(KaspDumpSpaceTest, TwentyMegabytesOfLargeDumps) {
   KaspOptions options(_dir);  // DumpSpace 20 by default
   MakeFile("1.dump", 8 * 1048576, 30);
   MakeFile("2.dump", 8 * 1048576, 20);
   MakeFile("3.dump", 8 * 1048576, 10);
   // The total of 24 MB is over 20, and deleting the oldest file leaves 16.
   KaspEnforceDumpSpace(_dir + "/3.dump", options);
   EXPECT_FALSE(Exists("1.dump"));
   EXPECT_TRUE(Exists("2.dump"));
   EXPECT_TRUE(Exists("3.dump"));

   // Now 8 + 8 + 30 + 30 = 76 MB. Deleting in order of age leaves 68, 60 and then 30, which is
   // still above 20, but the remaining file is the newest and stays.
   MakeFile("4.dump", 30 * 1048576, 5);
   MakeFile("5.dump", 30 * 1048576, 1);
   KaspEnforceDumpSpace(_dir + "/5.dump", options);
   EXPECT_FALSE(Exists("2.dump"));
   EXPECT_FALSE(Exists("4.dump"));
   EXPECT_TRUE(Exists("5.dump"));
}

}  // namespace
