#include "lib/misc/err.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/misc/base64.h"
#include "lib/misc/utilBacktrace.h"
#include "lib/misc/utilMem.h"

namespace {

TEST(Err, TextsLiveForTheProcessAndMapBack) {
   errno = EINTR;
   const char *text = Err_ErrnoText(ENOENT);
   EXPECT_EQ(errno, EINTR);
   EXPECT_STREQ(text, strerror(ENOENT));
   EXPECT_EQ(Err_ErrnoText(ENOENT), text);
   EXPECT_EQ(Err_TextToErrno(text), ENOENT);
   std::string copy = text;
   EXPECT_EQ(Err_TextToErrno(copy.c_str()), -1);
   errno = EACCES;
   EXPECT_EQ(Err_LastErrorText(), Err_ErrnoText(EACCES));

   std::vector<const char *> seen(8);
   std::vector<std::thread> threads;
   for (size_t t = 0; t < seen.size(); ++t) {
      threads.emplace_back([&, t] { seen[t] = Err_ErrnoText(1000 + 7); });
   }
   for (auto &t : threads) {
      t.join();
   }
   for (const char *p : seen) {
      EXPECT_EQ(p, seen[0]);
   }
}

TEST(UtilMem, SafeAllocators) {
   free(Util_SafeMalloc(0));  // may be null, must not end the process
   EXPECT_EQ(Util_SafeStrdup(nullptr), nullptr);
   EXPECT_EQ(Util_SafeStrndup(nullptr, 3), nullptr);
   char *part = Util_SafeStrndup("abcdef", 3);
   EXPECT_STREQ(part, "abc");
   free(part);
   char *whole = Util_SafeStrndup("ab", 30);
   EXPECT_STREQ(whole, "ab");
   free(whole);
   int *zeroed = static_cast<int *>(Util_SafeCalloc(4, sizeof(int)));
   EXPECT_EQ(zeroed[3], 0);
   free(zeroed);
}

// The empty asm after the call keeps the capture from becoming a tail call, which would take this
// frame off the stack in an optimised build.
__attribute__((noinline)) void CaptureHere(uintptr_t *frames, size_t *count, bool unwind) {
   if (unwind) {
      Util_BacktraceUnwind(0, 16, frames, count);
   } else {
      Util_Backtrace(0, 16, frames, count);
   }
   asm volatile("" ::: "memory");
}

TEST(UtilBacktrace, CapturesTheCallersFrames) {
   for (bool unwind : {false, true}) {
      uintptr_t frames[16];
      size_t count = 0;
      CaptureHere(frames, &count, unwind);
      ASSERT_GT(count, 2u);
      ASSERT_LE(count, 16u);
      if (count < 16) {
         EXPECT_EQ(frames[count], 0u);
      }
      // One of the first frames returns into CaptureHere (a small function).
      uintptr_t start = reinterpret_cast<uintptr_t>(&CaptureHere);
      bool found = false;
      for (size_t i = 0; i < 3 && i < count; ++i) {
         found |= frames[i] > start && frames[i] < start + 512;
      }
      EXPECT_TRUE(found) << "unwind " << unwind;
   }
}

std::vector<uint8_t> DecodeContext(const char *text) {
   std::string s = text;
   EXPECT_EQ(s.rfind("[context]", 0), 0u);
   EXPECT_EQ(s.substr(s.size() - 10), "[/context]");
   std::string body = s.substr(9, s.size() - 19);
   std::vector<uint8_t> bytes(body.size());
   size_t length = 0;
   EXPECT_TRUE(Base64_Decode(body.c_str(), bytes.data(), bytes.size(), &length));
   bytes.resize(length);
   return bytes;
}

TEST(UtilBacktrace, ContextRecord) {
   char small[1023];
   uintptr_t one = reinterpret_cast<uintptr_t>(&CaptureHere);
   EXPECT_FALSE(Util_BacktraceContext(1, &one, small, sizeof small, "tag"));

   std::vector<uintptr_t> frames(70, one);
   char buffer[1024];
   ASSERT_TRUE(Util_BacktraceContext(frames.size(), frames.data(), buffer, sizeof buffer, "tag"));
   std::vector<uint8_t> record = DecodeContext(buffer);
   ASSERT_GT(record.size(), 19u);
   EXPECT_EQ(record[0], 0xCC);
   EXPECT_EQ(record[1], 0xAA);
   EXPECT_EQ(record[2], 0xBB);
   EXPECT_EQ(record[3], 1);
   EXPECT_EQ(record[14], 64);
   EXPECT_EQ(std::string(reinterpret_cast<char *>(&record[15])), "tag");
   // First frame names its module; the other 63 reuse index 0.
   const char *file = nullptr;
   uintptr_t base = 0;
   ASSERT_TRUE(Util_AddressInfo(reinterpret_cast<const void *>(&CaptureHere), &file, &base, nullptr, nullptr));
   std::string moduleName = std::strrchr(file, '/') ? std::strrchr(file, '/') + 1 : file;
   uintptr_t offset = one - base;
   size_t entry = 1 + (offset > 0xFFFFFF ? 4 : 3);
   EXPECT_EQ(record.size(), 19 + entry + moduleName.size() + 1 + 63 * entry);
   EXPECT_LE(record.size(), 640u);
}

TEST(UtilBacktrace, FarOffsetsTakeFourBytes) {
   const char *file = nullptr;
   uintptr_t base = 0;
   ASSERT_TRUE(Util_AddressInfo(reinterpret_cast<const void *>(&CaptureHere), &file, &base, nullptr, nullptr));
   uintptr_t far = base + 0x1000010;
   const char *farFile = nullptr;
   uintptr_t farBase = 0;
   if (!Util_AddressInfo(reinterpret_cast<void *>(far), &farFile, &farBase, nullptr, nullptr) || farBase != base) {
      GTEST_SKIP() << "the test program is smaller than 16 MiB";
   }
   char buffer[1024];
   ASSERT_TRUE(Util_BacktraceContext(1, &far, buffer, sizeof buffer, ""));
   std::vector<uint8_t> record = DecodeContext(buffer);
   ASSERT_GE(record.size(), 21u);
   EXPECT_EQ(record[16], 0x80);  // module 0, four offset bytes
   EXPECT_EQ(record[17] | record[18] << 8 | record[19] << 16 | record[20] << 24, 0x1000010);
}

}  // namespace
