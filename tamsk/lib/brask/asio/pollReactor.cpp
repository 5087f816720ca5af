/*
 * Waits for descriptor readiness and timers with poll(2) and passes finished operations to the
 * Asio scheduler. Operations wait in one queue per kind, keyed by descriptor, and run() builds a
 * fresh poll set from them, polls, and collects what is ready. One mutex guards the queues and
 * timers but is released during the poll, so other threads can start or cancel work meanwhile.
 * Changes that affect a blocked poll signal the interrupter, which makes the poll return so that
 * the next run sees them.
 */
#include <boost/asio/io_context.hpp>

#include "tamsk/lib/brask/asio/pollReactor.h"

#include <poll.h>

#include <unordered_map>
#include <vector>

#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/error.hpp>

namespace boost {
namespace asio {
namespace detail {

namespace {

// Indexed by operation type; connects share slot 1 with writes, since a finished connect shows up
// as writability.
constexpr short kOpEvents[poll_reactor::max_ops] = {POLLIN, POLLOUT, POLLPRI};
// Error and hang-up wake every kind of operation so that each sees the failure in its own call.
constexpr short kReadyMask[poll_reactor::max_ops] = {POLLIN | POLLERR | POLLHUP, POLLOUT | POLLERR | POLLHUP,
                                                     POLLPRI | POLLERR | POLLHUP};

}  // namespace

poll_reactor::poll_reactor(boost::asio::execution_context &ctx)
    : execution_context_service_base<poll_reactor>(ctx),
      scheduler_(use_service<scheduler>(ctx)),
      mutex_(),
      interrupter_(),
      shutdown_(false) {}

poll_reactor::~poll_reactor() { shutdown(); }

void poll_reactor::shutdown() {
   boost::asio::detail::mutex::scoped_lock lock(mutex_);
   // Set under the lock so that a later start_op completes its operation at once instead of
   // queueing it. The destructor calls shutdown again, which then finds the queues empty.
   shutdown_ = true;
   lock.unlock();

   op_queue<operation> ops;
   for (int i = 0; i < max_ops; ++i) {
      op_queue_[i].get_all_operations(ops);
   }
   timer_queues_.get_all_timers(ops);
   scheduler_.abandon_operations(ops);
}

void poll_reactor::notify_fork(boost::asio::execution_context::fork_event fork_ev) {
   if (fork_ev == boost::asio::execution_context::fork_child) {
      // The child inherits the parent's wake-up descriptors; with its own, neither process can
      // consume the other's signals.
      interrupter_.recreate();
   }
}

void poll_reactor::init_task() { scheduler_.init_task(); }

int poll_reactor::register_descriptor(socket_type, per_descriptor_data &) { return 0; }

// Unlike start_op, this counts no work, so an internal operation does not keep the I/O context
// running.
int poll_reactor::register_internal_descriptor(int op_type, socket_type descriptor, per_descriptor_data &,
                                               reactor_op *op) {
   boost::asio::detail::mutex::scoped_lock lock(mutex_);
   op_queue_[op_type].enqueue_operation(descriptor, op);
   interrupter_.interrupt();
   return 0;
}

void poll_reactor::move_descriptor(socket_type, per_descriptor_data &, per_descriptor_data &) {}

void poll_reactor::post_immediate_completion(reactor_op *op, bool is_continuation) {
   scheduler_.post_immediate_completion(op, is_continuation);
}

void poll_reactor::start_op(int op_type, socket_type descriptor, per_descriptor_data &, reactor_op *op,
                            bool is_continuation, bool) {
   boost::asio::detail::mutex::scoped_lock lock(mutex_);
   if (shutdown_) {
      post_immediate_completion(op, is_continuation);
      return;
   }
   bool first = op_queue_[op_type].enqueue_operation(descriptor, op);
   // Counted once here; the completion is later posted as deferred, which does not count it again.
   scheduler_.work_started();
   // Only a descriptor new to this queue changes the poll set; a blocked poll must rebuild it.
   if (first) {
      interrupter_.interrupt();
   }
}

void poll_reactor::cancel_ops(socket_type descriptor, per_descriptor_data &) {
   boost::asio::detail::mutex::scoped_lock lock(mutex_);
   cancel_ops_unlocked(descriptor);
}

// Pending operations complete as aborted. The closing flag does not matter, because the kernel
// keeps no registration between polls.
void poll_reactor::deregister_descriptor(socket_type descriptor, per_descriptor_data &, bool) {
   boost::asio::detail::mutex::scoped_lock lock(mutex_);
   cancel_ops_unlocked(descriptor);
}

void poll_reactor::deregister_internal_descriptor(socket_type descriptor, per_descriptor_data &) {
   boost::asio::detail::mutex::scoped_lock lock(mutex_);
   op_queue<operation> ops;
   for (int i = 0; i < max_ops; ++i) {
      op_queue_[i].cancel_operations(descriptor, ops);
   }
   // ops is destroyed here: internal operations are dropped without running their handlers.
}

void poll_reactor::cleanup_descriptor_data(per_descriptor_data &) {}

void poll_reactor::run(long usec, op_queue<operation> &ops) {
   boost::asio::detail::mutex::scoped_lock lock(mutex_);

   bool have_work = !timer_queues_.all_empty();
   for (int i = 0; i < max_ops && !have_work; ++i) {
      have_work = !op_queue_[i].empty();
   }
   // A non-blocking run with nothing queued skips the system call.
   if (usec == 0 && !have_work) {
      return;
   }

   std::vector<pollfd> fds;
   std::unordered_map<socket_type, std::size_t> positions;
   // The interrupter is always entry 0, which the result loop relies on.
   fds.push_back(pollfd{interrupter_.read_descriptor(), POLLIN, 0});
   for (int i = 0; i < max_ops; ++i) {
      for (auto it = op_queue_[i].begin(); it != op_queue_[i].end(); ++it) {
         // Each descriptor gets one entry even if several queues hold it: the first one, waiting
         // for both read and write, gets index 1 with POLLIN and POLLOUT combined. The size taken
         // before the push is the new entry's index.
         auto [pos, added] = positions.try_emplace(it->first, fds.size());
         if (added) {
            fds.push_back(pollfd{it->first, 0, 0});
         }
         fds[pos->second].events |= kOpEvents[i];
      }
   }

   int timeout = 0;
   if (usec != 0) {
      long cap = max_wait_msec;
      // Rounds up to whole milliseconds: 1500 usec gives 1499 / 1000 + 1 = 2. Rounding down would
      // turn waits under a millisecond into busy polling. A negative usec keeps the full cap.
      if (usec > 0 && (usec - 1) / 1000 + 1 < cap) {
         cap = (usec - 1) / 1000 + 1;
      }
      // Shortens the wait further if a timer is due before the cap.
      timeout = static_cast<int>(timer_queues_.wait_duration_msec(cap));
   }

   lock.unlock();
   int n = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout);
   lock.lock();

   // n counts the entries still to be found, so the scan stops early. On a timeout or a failed
   // poll it is not positive, and only timers are collected.
   for (std::size_t e = 0; n > 0 && e < fds.size(); ++e) {
      const short revents = fds[e].revents;
      if (revents == 0) {
         continue;
      }
      --n;
      if (e == 0) {
         // Drains the signal, as otherwise the next poll would return at once.
         if (!interrupter_.reset()) {
            interrupter_.recreate();
         }
         continue;
      }
      // Exception first, then read, then write, so out-of-band data is seen before the ordinary stream.
      for (int op_type : {static_cast<int>(except_op), static_cast<int>(read_op), static_cast<int>(write_op)}) {
         if (revents & kReadyMask[op_type]) {
            // Looks the descriptor up again, so operations cancelled during the unlocked poll are
            // simply not found.
            op_queue_[op_type].perform_operations(fds[e].fd, ops);
         }
      }
   }
   timer_queues_.get_ready_timers(ops);
}

void poll_reactor::interrupt() { interrupter_.interrupt(); }

void poll_reactor::do_add_timer_queue(timer_queue_base &queue) {
   boost::asio::detail::mutex::scoped_lock lock(mutex_);
   timer_queues_.insert(&queue);
}

void poll_reactor::do_remove_timer_queue(timer_queue_base &queue) {
   boost::asio::detail::mutex::scoped_lock lock(mutex_);
   timer_queues_.erase(&queue);
}

// The caller must hold the mutex. Handlers do not run here; the aborted operations are handed to
// the scheduler.
void poll_reactor::cancel_ops_unlocked(socket_type descriptor) {
   bool need_interrupt = false;
   op_queue<operation> ops;
   for (int i = 0; i < max_ops; ++i) {
      // The call stands left of the || so that it runs for each queue, even after one has already
      // reported a cancellation.
      need_interrupt = op_queue_[i].cancel_operations(descriptor, ops) || need_interrupt;
   }
   scheduler_.post_deferred_completions(ops);
   if (need_interrupt) {
      interrupter_.interrupt();
   }
}

// For operations whose work was already counted, such as timers taken out of their queue by the
// header's templates.
void poll_reactor::post_deferred(op_queue<operation> &ops) { scheduler_.post_deferred_completions(ops); }

void poll_reactor::post_immediate(operation *op, bool is_continuation) {
   scheduler_.post_immediate_completion(op, is_continuation);
}

void poll_reactor::count_work_started() { scheduler_.work_started(); }

}  // namespace detail
}  // namespace asio
}  // namespace boost
