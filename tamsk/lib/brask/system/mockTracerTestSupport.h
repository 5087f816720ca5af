#pragma once

// For tests: a fixture (over any other fixture) with an in-memory mock tracer, whose finished
// spans the test reads from `recorder_`. The process-wide tracer and active span are cleared after
// each test.

#include <gtest/gtest.h>

#include <memory>

#include <opentracing/mocktracer/in_memory_recorder.h>
#include <opentracing/mocktracer/tracer.h>

#include "tamsk/lib/brask/system/tracing.h"

namespace Brask::System::Testing {

template <class Base = ::testing::Test>
class WithMockTracer : public Base {
protected:
   void SetUp() override {
      Base::SetUp();
      auto recorder = std::make_unique<opentracing::mocktracer::InMemoryRecorder>();
      recorder_ = recorder.get();
      opentracing::mocktracer::MockTracerOptions options;
      options.recorder = std::move(recorder);
      tracer_ = std::make_shared<opentracing::mocktracer::MockTracer>(std::move(options));
   }
   void TearDown() override {
      Oprel::Tracer::_ptrs[0].store(nullptr);
      Oprel::SetActiveSpan(nullptr);
      Base::TearDown();
   }

   std::shared_ptr<opentracing::mocktracer::MockTracer> tracer_;
   opentracing::mocktracer::InMemoryRecorder *recorder_ = nullptr;
};

}  // namespace Brask::System::Testing
