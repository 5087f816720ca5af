#include "tamsk/lib/brask/system/backtraceImpl.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include "lib/misc/productInfo.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/system/debugSymbols.h"
#include "tamsk/lib/brask/system/systemFactory.h"

namespace Brask::System {
namespace {

std::vector<uint64_t> FakeFrames(int n) {
   std::vector<uint64_t> frames;
   for (int i = 0; i < n; ++i) {
      frames.push_back(0x1000 + static_cast<uint64_t>(i));
   }
   return frames;
}

TEST(BacktraceTest, BlockFormat) {
   auto frames = FakeFrames(3);
   auto bt = MakeRef<BacktraceImpl>(frames.data(), 3);
   std::string text = bt->ToString();
#if defined(__aarch64__)
   const char *cpu = "arm_64";
#else
   const char *cpu = "x86_64";
#endif
   std::string header = std::string("[backtrace begin] product: ") + ProductInfo_GetName() +
                        ", version: " + ProductInfo_GetVersion() + ", build: build-00000, tag: -, cpu: " + cpu +
                        ", os: linux, buildType: release\n";
   EXPECT_EQ(text, header +
                      "backtrace[00] (no module)\n"
                      "backtrace[01] (no module)\n"
                      "backtrace[02] (no module)\n"
                      "[backtrace end]");
}

TEST(BacktraceTest, RangeIsClampedAndNumberedInWholeBacktrace) {
   auto frames = FakeFrames(62);
   auto bt = MakeRef<BacktraceImpl>(frames.data(), 62);
   std::string text;
   bt->Format(text, 0, 60, 10, 0);
   EXPECT_NE(text.find("backtrace[60] "), std::string::npos);
   EXPECT_NE(text.find("backtrace[61] "), std::string::npos);
   EXPECT_EQ(text.find("backtrace[59]"), std::string::npos);
   EXPECT_EQ(text.find("backtrace[62]"), std::string::npos);

   bt->Format(text, 0, -5, 2, 0);
   EXPECT_NE(text.find("backtrace[00] "), std::string::npos);
   EXPECT_NE(text.find("backtrace[01] "), std::string::npos);
   EXPECT_EQ(text.find("backtrace[02]"), std::string::npos);

   bt->Format(text, 0, 61, 5, 1);
   EXPECT_EQ(text, "build-00000 0x103d");
}

TEST(BacktraceTest, CaptureResolvesOwnModule) {
   Ref<Backtrace> bt;
   GetSystemFactory()->CreateBacktraceLibc(&bt);
   ASSERT_GT(bt->GetFrames()->count, 1u);
   // The innermost frames may lie in a sanitizer's interceptor; one of them is in this program.
   std::regex own(R"(brask_main_test\[0x[0-9A-F]{8,}\])");
   bool found = false;
   std::string frame;
   for (uint32_t i = 0; i < bt->GetFrames()->count && !found; ++i) {
      FormatModuleAddress(bt->GetFrames()->frames[i], frame);
      found = std::regex_match(frame, own);
   }
   EXPECT_TRUE(found);

   Ref<Backtrace> unwound;
   GetSystemFactory()->CreateBacktrace(&unwound);
   EXPECT_GT(unwound->GetFrames()->count, 1u);
   EXPECT_LE(unwound->GetFrames()->count, kMaxBacktraceFrames);
}

std::string FrameText(uint64_t address, int32_t resolveMode) {
   auto bt = MakeRef<BacktraceImpl>(&address, 1);
   std::string text;
   bt->Format(text, resolveMode, 0, 1, 0);
   size_t begin = text.find("backtrace[00] ");
   size_t end = text.find('\n', begin);
   return text.substr(begin + 14, end - begin - 14);
}

void NotExported() {}

TEST(BacktraceTest, FrameTextNamesTheFunctionOnlyWhenResolving) {
   // An exported, mangled function of the C++ runtime; a return address lies just past a call.
   uint64_t inRuntime = reinterpret_cast<uint64_t>(&std::__throw_bad_alloc) + 1;
   std::string module;
   FormatModuleAddress(inRuntime, module);
   EXPECT_TRUE(std::regex_match(module, std::regex(R"(libstdc\+\+\.so\.6\[0x[0-9A-F]{8,}\])"))) << module;
   EXPECT_EQ(FrameText(inRuntime, 1), module + ": std::__throw_bad_alloc()");
   EXPECT_EQ(FrameText(inRuntime, 0), module);

   // No symbol text for a function the program does not export: the module text alone.
   uint64_t inProgram = reinterpret_cast<uint64_t>(&NotExported);
   FormatModuleAddress(inProgram, module);
   EXPECT_EQ(module.rfind("brask_main_test[0x", 0), 0u) << module;
   EXPECT_EQ(FrameText(inProgram, 1), module);
}

TEST(BacktraceTest, PrefetchAnswersOnce) {
   DebugSymbols *symbols = GetDebugSymbols();
   EXPECT_EQ(symbols, GetDebugSymbols());
   EXPECT_TRUE(symbols->Prefetch());
   EXPECT_TRUE(symbols->Prefetch());
}

TEST(BacktraceTest, ExceptionCopiesShareTheBacktrace) {
   InvalidStateException original;
   ASSERT_NE(original.GetBacktrace(), nullptr);
   uint32_t before = original.GetBacktrace()->GetRefCount();
   InvalidStateException copy(original);
   EXPECT_EQ(copy.GetBacktrace(), original.GetBacktrace());
   EXPECT_EQ(original.GetBacktrace()->GetRefCount(), before + 1);
   EXPECT_NE(original.GetBacktraceText().find("[backtrace end]"), std::string::npos);
}

TEST(BacktraceTest, FactoryOutReferenceReplacement) {
   Ref<Backtrace> slot;
   GetSystemFactory()->CreateBacktrace(&slot);
   Ref<Backtrace> old = slot;
   EXPECT_EQ(old->GetRefCount(), 2u);
   GetSystemFactory()->CreateBacktrace(&slot);
   EXPECT_EQ(old->GetRefCount(), 1u);  // released exactly once
   EXPECT_NE(slot, old);
}

}  // namespace
}  // namespace Brask::System
