/*
 * Checks span starting, the active span of each thread and the tag helpers, mostly against a mock
 * tracer whose recorder keeps finished spans. Tags are read from the recorder's top entry, so a
 * span has to be finished first; baggage is read from the live span. The last test does without
 * the mock and uses the process's tracer singleton.
 */
#include "tamsk/lib/brask/system/tracing.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "tamsk/lib/brask/system/mockTracerTestSupport.h"

namespace {

using opentracing::mocktracer::InMemoryRecorder;

class Tracing : public Brask::System::Testing::WithMockTracer<> {
protected:
   // Turns a tag value into text, so one comparison serves every type the tests use. A missing key
   // gives "<absent>", which cannot be mistaken for a real value here. Strings need two cases
   // because a value can hold either a std::string or a const char pointer.
   std::string Tag(const opentracing::mocktracer::SpanData &span, const std::string &key) {
      auto it = span.tags.find(key);
      if (it == span.tags.end()) {
         return "<absent>";
      }
      const opentracing::Value &v = it->second;
      if (v.is<bool>()) {
         return v.get<bool>() ? "true" : "false";
      }
      if (v.is<std::string>()) {
         return v.get<std::string>();
      }
      if (v.is<const char *>()) {
         return v.get<const char *>();
      }
      if (v.is<int64_t>()) {
         return std::to_string(v.get<int64_t>());
      }
      return "<other>";
   }
};

TEST_F(Tracing, WorkflowIsTheFirstSpansOperationName) {
   auto root = Oprel::StartSpan(tracer_.get(), "async");
   ASSERT_TRUE(root);
   EXPECT_EQ(root->BaggageItem("workflow"), "async");

   // Starts a second chain without a parent; its name differs from "async", so the spans below
   // show which chain they took theirs from.
   auto login = Oprel::StartSpan(tracer_.get(), "login");
   auto child = Oprel::StartSpan(tracer_.get(), "readInventory", {opentracing::ChildOf(&login->context())});
   ASSERT_TRUE(child);
   EXPECT_EQ(child->BaggageItem("workflow"), "login");
   // Two levels down: the name must come through child, which was itself given it and did not
   // start the chain.
   auto grandChild = Oprel::StartSpan(tracer_.get(), "query", {opentracing::ChildOf(&child->context())});
   EXPECT_EQ(grandChild->BaggageItem("workflow"), "login");

   // child and login are still open, so the top entry is grandChild's.
   grandChild->Finish();
   EXPECT_EQ(Tag(recorder_->top(), "workflow"), "login");
   root->Finish();
   EXPECT_EQ(Tag(recorder_->top(), "workflow"), "async");
}

TEST_F(Tracing, NoTracerStartsNoSpan) {
   EXPECT_EQ(Oprel::Tracer::GetTracer(), nullptr);
   EXPECT_EQ(Oprel::StartSpan(Oprel::Tracer::GetTracer(), "async"), nullptr);
   // Helpers accept the missing span.
   Oprel::SetEntityTag(nullptr, "vm-1");
   Oprel::SetErrorTags(nullptr, Oprel::MakeTypeTag("x", "y"));

   // Filling entry 0 is how a tracing implementation makes itself known; GetTracer reads it on
   // each call.
   Oprel::Tracer::_ptrs[0].store(tracer_.get());
   EXPECT_EQ(Oprel::Tracer::GetTracer(), tracer_.get());
}

TEST_F(Tracing, ActiveSpanIsPerThreadAndExchangeWithNullKeepsIt) {
   auto a = tracer_->StartSpan("a");
   auto b = tracer_->StartSpan("b");
   EXPECT_EQ(Oprel::GetActiveSpan(), nullptr);
   Oprel::SetActiveSpan(a.get());
   // Null only asks for the active span, so a is still active afterwards.
   EXPECT_EQ(Oprel::ExchangeActiveSpan(nullptr), a.get());
   EXPECT_EQ(Oprel::GetActiveSpan(), a.get());
   EXPECT_EQ(Oprel::ExchangeActiveSpan(b.get()), a.get());
   EXPECT_EQ(Oprel::GetActiveSpan(), b.get());

   // Starts out non-null, so the null checked below must have been written by the other thread.
   opentracing::Span *seenElsewhere = b.get();
   std::thread([&] { seenElsewhere = Oprel::GetActiveSpan(); }).join();
   EXPECT_EQ(seenElsewhere, nullptr);

   EXPECT_EQ(Oprel::TakeActiveSpan(), b.get());
   EXPECT_EQ(Oprel::GetActiveSpan(), nullptr);
}

TEST_F(Tracing, TagHelpersWriteTheirKeys) {
   auto span = tracer_->StartSpan("op");
   Oprel::SetEntityTag(span.get(), "vm-7");
   Oprel::SetSessionTag(span.get(), "s-1");
   Oprel::SetTaskTags(span.get(), "task-42");
   // The mangled name goes in and the readable one is expected below, so this covers the
   // demangling too.
   Oprel::SetErrorTags(span.get(), Oprel::MakeTypeTag(typeid(std::runtime_error).name(), "disk full"));
   const std::string key = "custom.key";
   Oprel::SetTag(span.get(), key.data(), 6, int64_t{5});
   span->Finish();

   auto data = recorder_->top();
   EXPECT_EQ(Tag(data, "entity"), "vm-7");
   EXPECT_EQ(Tag(data, "session"), "s-1");
   EXPECT_EQ(Tag(data, "task"), "true");
   EXPECT_EQ(Tag(data, "task.id"), "task-42");
   EXPECT_EQ(Tag(data, "error"), "true");
   EXPECT_EQ(Tag(data, "error.type"), "std::runtime_error");
   EXPECT_EQ(Tag(data, "error.what"), "disk full");
   EXPECT_EQ(Tag(data, "custom"), "5");  // only the given length of the key counts
}

TEST_F(Tracing, TypeTagKeepsNamesThatDoNotDemangle) {
   auto tag = Oprel::MakeTypeTag("not a type", "why");
   // MakeTypeTag stores both halves as std::string, whatever it was given, so get with that type
   // fits.
   EXPECT_EQ(tag.first.get<std::string>(), "not a type");
   EXPECT_EQ(tag.second.get<std::string>(), "why");
}

// A plain TEST without the mock fixture. The no-op tracer still hands out a real span object,
// whereas StartSpan with a null tracer returns null.
TEST(TracerInstance, IsUsableWithoutAnImplementation) {
   auto span = Oprel::Tracer::GetInstance().StartSpan("nothing");
   ASSERT_TRUE(span);
   span->Finish();
}

}  // namespace
