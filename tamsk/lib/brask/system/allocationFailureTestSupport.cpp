#include "tamsk/lib/brask/system/allocationFailureTestSupport.h"

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <new>
#include <thread>

namespace {

thread_local bool t_armed = false;
thread_local bool t_failed = false;

}  // namespace

// The test program's own global allocation functions, over malloc and free as the library's are;
// they differ only in failing once where a test asks for it.
void *operator new(std::size_t size) {
   if (t_armed) {
      t_armed = false;
      t_failed = true;
      throw std::bad_alloc();
   }
   for (;;) {
      if (void *block = std::malloc(size != 0 ? size : 1)) {
         return block;
      }
      std::new_handler handler = std::get_new_handler();
      if (handler == nullptr) {
         throw std::bad_alloc();
      }
      handler();
   }
}

// Every other unaligned form goes through the two above, so that no pair of them mixes this
// program's functions with a sanitizer's.
void *operator new[](std::size_t size) { return ::operator new(size); }

void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
   try {
      return ::operator new(size);
   } catch (...) {
      return nullptr;
   }
}

void *operator new[](std::size_t size, const std::nothrow_t &tag) noexcept { return ::operator new(size, tag); }

// Not inlined into this file's own callers, where the compiler would see free meet operator new.
__attribute__((noinline)) void operator delete(void *block) noexcept { std::free(block); }

__attribute__((noinline)) void operator delete(void *block, std::size_t) noexcept { std::free(block); }

__attribute__((noinline)) void operator delete[](void *block) noexcept { std::free(block); }

__attribute__((noinline)) void operator delete[](void *block, std::size_t) noexcept { std::free(block); }

__attribute__((noinline)) void operator delete(void *block, const std::nothrow_t &) noexcept { std::free(block); }

__attribute__((noinline)) void operator delete[](void *block, const std::nothrow_t &) noexcept { std::free(block); }

namespace Brask::System::Testing {

FailNextAllocation::FailNextAllocation() {
   t_failed = false;
   t_armed = true;
}

FailNextAllocation::~FailNextAllocation() { t_armed = false; }

bool FailNextAllocation::Failed() const { return t_failed; }

bool ReturnsOnAnotherThread(std::function<void()> fn) {
   auto done = std::make_shared<std::promise<void>>();
   std::future<void> returned = done->get_future();
   std::thread([fn = std::move(fn), done] {
      fn();
      done->set_value();
   }).detach();
   return returned.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

}  // namespace Brask::System::Testing
