#pragma once

// Per-thread state that stays usable while the thread or the process is torn down.
//
// A `thread_local` object with a destructor is gone before the at-exit handlers, the static
// destructors and the other threads' key destructors run, and all of those may still log or take a
// lock. Here the thread-local part is a plain pointer, which nothing ever destroys: the state itself
// is freed by a thread-key destructor, which runs only when a thread other than the one calling
// `exit` ends, after the thread's `thread_local` destructors. The main thread's state therefore lives
// until the process is gone. A use after the key destructor ran makes a fresh state and registers
// it again, so the key's next destructor round frees that one too.

#include <pthread.h>

namespace Brask {
namespace System {

template <typename T>
class PerThread {
public:
   static T &Get() {
      T *state = t_state;
      return state != nullptr ? *state : *Make();
   }

   // The state when the thread has one, without making it.
   static T *Peek() noexcept { return t_state; }

private:
   static T *Make() {
      T *state = new T();
      t_state = state;
      pthread_setspecific(Key(), state);
      return state;
   }

   static void Destroy(void *value) {
      // Cleared first: whatever the destructor does on this thread gets a fresh state, not this one.
      t_state = nullptr;
      delete static_cast<T *>(value);
   }

   static pthread_key_t Key() {
      static const pthread_key_t key = [] {
         pthread_key_t k;
         if (pthread_key_create(&k, &PerThread::Destroy) != 0) {
            // Out of keys: the state is never freed, which is still safe.
            k = static_cast<pthread_key_t>(-1);
         }
         return k;
      }();
      return key;
   }

   static inline thread_local T *t_state = nullptr;
};

}  // namespace System
}  // namespace Brask
