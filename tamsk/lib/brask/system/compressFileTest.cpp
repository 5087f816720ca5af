#include "tamsk/lib/brask/system/compressFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "lib/file/tempDirTestSupport.h"
#include "lib/file/fileIO.h"
#include "tamsk/lib/brask/system/clock.h"

namespace Brask::System {
namespace {

bool Exists(const std::string &path) {
   struct stat st;
   return stat(path.c_str(), &st) == 0;
}

void WriteFile(const std::string &path, const std::string &content) {
   std::ofstream(path, std::ios::binary) << content;
}

class CompressFileTest : public ::testing::Test {
protected:
   void SetUp() override {
      char pattern[] = "/tmp/compressTestXXXXXX";
      _dir = mkdtemp(pattern);
      _source = _dir + "/ravik.log.1";
      _destination = _dir + "/ravik.log.1.gz";
   }
   void TearDown() override { std::system(("rm -rf '" + _dir + "'").c_str()); }

   // The destination decompressed by the system's own tool.
   std::string Gunzip() {
      std::string out = _dir + "/gunzipped";
      int status = std::system(("gzip -dc '" + _destination + "' > '" + out + "'").c_str());
      EXPECT_EQ(status, 0) << "not a valid gzip file";
      return ReadFileText(out);
   }

   std::string _dir;
   std::string _source;
   std::string _destination;
};

TEST_F(CompressFileTest, EmptyFileBecomesAnEmptyGzipStream) {
   SimulatedClock clock;
   ScopedClock installed(clock);
   WriteFile(_source, "");
   EXPECT_EQ(CompressFile(_source, _destination, -1),
             "compression of " + _source + " to " + _destination + " took 0 ms\n");
   EXPECT_FALSE(Exists(_source));
   EXPECT_FALSE(Exists(_destination + ".part"));
   EXPECT_EQ(Gunzip(), "");
}

TEST_F(CompressFileTest, LargeFileRoundTrips) {
   // Several input buffers' worth, and output that does not fit one buffer at level 0.
   std::string content;
   for (int i = 0; content.size() < 200000; ++i) {
      content += "2026-12-21T20:35:34.123Z info ravik[" + std::to_string(i * 7919 % 10007) + "] line\n";
   }
   for (int32_t level : {0, 6}) {
      WriteFile(_source, content);
      std::string report = CompressFile(_source, _destination, level);
      EXPECT_EQ(report.rfind("compression of " + _source + " to " + _destination + " took ", 0), 0u) << report;
      EXPECT_EQ(Gunzip(), content) << "level " << level;
      EXPECT_FALSE(Exists(_source));
   }
}

TEST_F(CompressFileTest, FailuresLeaveTheSourceAndNoPartFile) {
   struct Case {
      int32_t level;
      std::string destination;
      std::string report;
   };
   const std::string missingDir = _dir + "/missing/out.gz";
   const Case cases[] = {
      {10, _destination, "Invalid compression level 10, must be between 0 and 9\n"},
      {-2, _destination, "Invalid compression level -2, must be between 0 and 9\n"},
      {6, missingDir,
       "Couldn't open destination file " + missingDir + ".part for compression: 6, giving up compression.\n"},
   };
   for (const Case &c : cases) {
      WriteFile(_source, "keep me");
      EXPECT_EQ(CompressFile(_source, c.destination, c.level), c.report);
      EXPECT_EQ(ReadFileText(_source), "keep me");
      EXPECT_FALSE(Exists(c.destination));
      EXPECT_FALSE(Exists(c.destination + ".part"));
   }

   EXPECT_EQ(CompressFile(_dir + "/absent", _destination, 6),
             "Couldn't open source file " + _dir + "/absent for compression: 6, giving up compression.\n");
}

TEST_F(CompressFileTest, FailedTransformationDiscardsItsOutput) {
   WriteFile(_source, "original");
   std::string report =
      TransformFile(_source, _destination, "scrambling", [](FileIODescriptor *, FileIODescriptor *out) {
         size_t written = 0;
         FileIO_Write(out, "partial", 7, &written);
         return std::string("it broke\n");
      });
   EXPECT_EQ(report, "it broke\n");
   EXPECT_EQ(ReadFileText(_source), "original");
   EXPECT_FALSE(Exists(_destination + ".part"));
   EXPECT_FALSE(Exists(_destination));
}

// The destination name is taken by a directory with a file in it, so the result cannot be moved
// there: the log stays where it was, and no ".part" file is left behind.
TEST_F(CompressFileTest, AResultThatCannotBeMovedKeepsTheSource) {
   WriteFile(_source, "keep me");
   ASSERT_EQ(mkdir(_destination.c_str(), 0700), 0);
   WriteFile(_destination + "/occupant", "");
   EXPECT_EQ(CompressFile(_source, _destination, 6),
             "Failed to rename intermediary file " + _destination + ".part to " + _destination + ".\n");
   EXPECT_EQ(ReadFileText(_source), "keep me");
   EXPECT_FALSE(Exists(_destination + ".part"));
   EXPECT_TRUE(Exists(_destination + "/occupant"));
}

// The source vanishes while it is transformed (a roller that removed it meanwhile, say): the result
// is not kept under the destination name either.
TEST_F(CompressFileTest, ASourceThatCannotBeDeletedDropsTheResult) {
   WriteFile(_source, "original");
   const std::string source = _source;
   std::string report =
      TransformFile(_source, _destination, "scrambling", [source](FileIODescriptor *, FileIODescriptor *out) {
         size_t written = 0;
         FileIO_Write(out, "scrambled", 9, &written);
         unlink(source.c_str());
         return std::string();
      });
   EXPECT_EQ(report, "Failed to delete original file during scrambling.\n");
   EXPECT_FALSE(Exists(_destination));
   EXPECT_FALSE(Exists(_destination + ".part"));
}

}  // namespace
}  // namespace Brask::System
