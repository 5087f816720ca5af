/*
 * Pins the generators in random.h to known outputs, then checks the system byte source and the
 * base64 helpers. The byte source is tested in the normal case and inside the scope of a
 * FullDescriptorTable object, where an ordinary open cannot succeed. The check on its log output
 * runs as a death test, because it depends on state that lasts as long as the process. Encode and
 * Decode wrap the base64 calls so that a failure comes back as the text "<failed>" and fits in a
 * plain comparison.
 */
#include "lib/misc/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/file/fullDescriptorTableTestSupport.h"
#include "lib/log/log.h"
#include "lib/misc/base64.h"

namespace {

TEST(Random, MinimalStandardSequence) {
   EXPECT_EQ(Random_MinStdNext(1), 16807);
   EXPECT_EQ(Random_MinStdNext(0), 1);
   int32_t seed = 1;
   for (int i = 0; i < 10000; ++i) {
      seed = Random_MinStdNext(seed);
   }
   EXPECT_EQ(seed, 1043618065);  // the published check value of the generator
   // The largest seed is one below the modulus 2147483647, so it acts as -1 and the result is the
   // modulus less 16807, which is 2147466840. A product cut to 32 bits would miss this value.
   EXPECT_EQ(Random_MinStdNext(2147483646), 2147466840);
}

TEST(Random, PcgDependsOnTheStateAddress) {
   uint64_t states[2] = {12345, 12345};
   bool differ = false;
   // The first pair of outputs is equal, as the states start equal; the address takes effect from
   // the state update on, hence several rounds.
   for (int i = 0; i < 4; ++i) {
      differ |= Random_PcgNext(&states[0]) != Random_PcgNext(&states[1]);
   }
   EXPECT_TRUE(differ);
   // The first output depends only on the old state.
   uint64_t a = 0x853C49E6748FEA9Bull, b = a;
   EXPECT_EQ(Random_PcgNext(&a), Random_PcgNext(&b));
}

TEST(Random, Tt800Sequence) {
   RandomTt800State *state = Random_Tt800Create(0);
   EXPECT_EQ(Random_Tt800Next(state), 0x33C2A07Eu);
   EXPECT_EQ(Random_Tt800Next(state), 0x6977B9D2u);
   EXPECT_EQ(Random_Tt800Next(state), 0x2457C108u);
   free(state);
   RandomTt800State *seeded = Random_Tt800Create(99);
   EXPECT_NE(Random_Tt800Next(seeded), 0x33C2A07Eu);
   free(seeded);
}

TEST(Random, BytesFromTheSystem) {
   std::vector<uint8_t> bytes(256, 0);
   ASSERT_TRUE(RandomBytesPosix(bytes.size(), bytes.data()));
   // A correct fill leaves 256 zero bytes with a chance of 1 in 2^2048, so this cannot fail by
   // accident in practice.
   EXPECT_NE(bytes, std::vector<uint8_t>(256, 0));
}

// A flood of connections can take every descriptor; the bytes that logins and identifiers need
// must still come. The sizes cover one call of the kernel source and several (it may return less
// than asked for large counts).
TEST(Random, BytesFromTheSystemWhenEveryDescriptorIsTaken) {
   const size_t sizes[] = {4, 20, 256, 1 << 20};
   std::vector<uint8_t> first[4], second[4];
   // Results are only recorded while the table is full; the expectations run after that scope has
   // closed.
   bool filled[4][2] = {};
   {
      FullDescriptorTable full;
      ASSERT_TRUE(full.IsFull());
      for (size_t i = 0; i < 4; ++i) {
         first[i].assign(sizes[i], 0);
         second[i].assign(sizes[i], 0);
         filled[i][0] = RandomBytesPosix(sizes[i], first[i].data());
         filled[i][1] = RandomBytesPosix(sizes[i], second[i].data());
      }
   }
   for (size_t i = 0; i < 4; ++i) {
      EXPECT_TRUE(filled[i][0] && filled[i][1]) << sizes[i] << " bytes";
      EXPECT_NE(first[i], second[i]) << sizes[i] << " bytes";
      // The last bytes are filled too, not only a first short read.
      const size_t tail = std::min<size_t>(sizes[i], 16);
      // For the 4-byte size the tail is the whole buffer, so a correct fill could still be all
      // zero once in 2^32 runs.
      EXPECT_NE(std::vector<uint8_t>(first[i].end() - tail, first[i].end()), std::vector<uint8_t>(tail, 0));
   }
}

// Keep appends each line the log facility hands it, and the scenario counts them at its end.
std::vector<std::string> logged;

void Keep(int, char *line) { logged.push_back(line); }

// In a child process of its own: the log facility keeps its outputs, and the once-only line its
// flag, for the life of the process.
void FullTableIsLoggedOnceScenario() {
   // Exit codes 2 and 3 mark a setup that failed, so the parent, which expects 0, does not take it
   // for a wrong count.
   if (Log_InitWithCustom(nullptr, Keep, LOG_LEVEL_INFO) == nullptr) {
      std::exit(2);
   }
   int served = 0;
   {
      FullDescriptorTable full;
      if (!full.IsFull()) {
         std::exit(3);
      }
      for (int i = 0; i < 50; ++i) {
         uint8_t bytes[16];
         // The bool result adds 1 for each success, so 50 means that no call failed.
         served += RandomBytesPosix(sizeof bytes, bytes);
      }
   }
   int lines = 0;
   for (const std::string &line : logged) {
      lines += line == "RandomBytesPosix: failed to open /dev/urandom: Too many open files\n";
   }
   // The total is printed beside the matching lines so that an extra message with other wording
   // also breaks the expected text. It goes to stderr because that is the stream EXPECT_EXIT
   // matches.
   std::fprintf(stderr, "served %d, lines %d, logged %zu\n", served, lines, logged.size());
   std::exit(0);
}

TEST(RandomDeathTest, AFullTableIsLoggedOnceNotOnEveryCall) {
   // The threadsafe style runs the test binary afresh for the child, so once-only flags set by
   // earlier tests in this process do not carry over.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_EXIT(FullTableIsLoggedOnceScenario(), testing::ExitedWithCode(0), "served 50, lines 1, logged 1\n");
}

std::string Encode(const std::string &in, size_t outSize) {
   std::vector<char> out(outSize + 1, '#');
   // Starts at a value no case here produces, so the zero expected after a failure must have been
   // written by the call.
   size_t length = 99;
   if (!Base64_Encode(reinterpret_cast<const uint8_t *>(in.data()), in.size(), out.data(), outSize, &length)) {
      EXPECT_EQ(length, 0u);
      return "<failed>";
   }
   EXPECT_EQ(length, std::strlen(out.data()));
   return out.data();
}

std::string Decode(const char *text, size_t outSize) {
   std::vector<uint8_t> out(outSize + 1);
   size_t length = 0;
   if (!Base64_Decode(text, out.data(), outSize, &length)) {
      return "<failed>";
   }
   return std::string(out.begin(), out.begin() + length);
}

TEST(Base64, KnownTextsAndBufferLimits) {
   EXPECT_EQ(Encode("abc", 5), "YWJj");
   EXPECT_EQ(Encode(std::string(1, '\0'), 5), "AA==");
   // One byte becomes four characters and a terminator, so 5 is the smallest size that works and 4
   // must fail.
   EXPECT_EQ(Encode(std::string(1, '\0'), 4), "<failed>");
   EXPECT_EQ(Encode("ab", 5), "YWI=");
   EXPECT_EQ(Decode("YW Jj", 3), "abc");
   EXPECT_EQ(Decode("YW\tJj\r\n", 3), "abc");
   EXPECT_EQ(Decode("YQ==", 1), "a");
   EXPECT_EQ(Decode("YW*j", 3), "<failed>");
   EXPECT_EQ(Decode("YWJj", 2), "<failed>");
   // Eight characters are two groups of three bytes, less one for each of the two padding signs: 6
   // - 2 = 4.
   EXPECT_EQ(Base64_DecodedLength("YWJjZA==", 8), 4u);
   // Four bytes need two groups of four characters, and the count includes the terminator: 8 + 1 =
   // 9.
   EXPECT_EQ(Base64_EncodedLength(nullptr, 4), 9u);
}

TEST(Base64, AllocatingRoundTrips) {
   std::string data;
   // Lengths 0 to 63 cover the empty input and each remainder modulo three, and so each form of
   // padding.
   for (int n = 0; n < 64; ++n) {
      char *text = nullptr;
      ASSERT_TRUE(Base64_EncodeAlloc(reinterpret_cast<const uint8_t *>(data.data()), data.size(), &text));
      uint8_t *bytes = nullptr;
      size_t length = 0;
      ASSERT_TRUE(Base64_DecodeAlloc(text, &bytes, &length)) << text;
      EXPECT_EQ(std::string(bytes, bytes + length), data);
      free(text);
      free(bytes);
      // The cast keeps the low eight bits, so the data holds bytes on both sides of 128: n = 0
      // gives 200, n = 2 gives 274 - 256 = 18.
      data.push_back(static_cast<char>(n * 37 + 200));
   }
   // Both outputs start with non-empty values, to show that a failed decode resets them.
   uint8_t *bytes = reinterpret_cast<uint8_t *>(1);
   size_t length = 7;
   EXPECT_FALSE(Base64_DecodeAlloc("Y!==", &bytes, &length));
   EXPECT_EQ(bytes, nullptr);
   EXPECT_EQ(length, 0u);
}

}  // namespace
