#pragma once

// A reactor over poll(2) for hosts where epoll cannot be used. The poll set is rebuilt from the pending
// operations on every run, so registration costs nothing and any descriptor number works.

#include <boost/asio/detail/config.hpp>

#include <cstddef>

#include <boost/asio/detail/limits.hpp>
#include <boost/asio/detail/mutex.hpp>
#include <boost/asio/detail/op_queue.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/reactor_op_queue.hpp>
#include <boost/asio/detail/select_interrupter.hpp>
#include <boost/asio/detail/socket_types.hpp>
#include <boost/asio/detail/timer_queue.hpp>
#include <boost/asio/detail/timer_queue_base.hpp>
#include <boost/asio/detail/timer_queue_set.hpp>
#include <boost/asio/detail/wait_op.hpp>
#include <boost/asio/execution_context.hpp>

namespace boost {
namespace asio {
namespace detail {

class scheduler;

class poll_reactor : public execution_context_service_base<poll_reactor> {
public:
   enum op_types { read_op = 0, write_op = 1, connect_op = 1, except_op = 2, max_ops = 3 };

   // Unused: nothing is kept per descriptor between runs.
   struct per_descriptor_data {};

   // A blocking run never waits longer than this, so that a missed wake-up cannot stall the loop.
   static constexpr long max_wait_msec = 5 * 60 * 1000;

   explicit poll_reactor(boost::asio::execution_context &ctx);
   ~poll_reactor() override;

   void shutdown() override;
   void notify_fork(boost::asio::execution_context::fork_event fork_ev) override;

   void init_task();
   int register_descriptor(socket_type descriptor, per_descriptor_data &data);
   int register_internal_descriptor(int op_type, socket_type descriptor, per_descriptor_data &data, reactor_op *op);
   void move_descriptor(socket_type descriptor, per_descriptor_data &target, per_descriptor_data &source);
   void post_immediate_completion(reactor_op *op, bool is_continuation);
   void start_op(int op_type, socket_type descriptor, per_descriptor_data &data, reactor_op *op, bool is_continuation,
                 bool allow_speculative);
   void cancel_ops(socket_type descriptor, per_descriptor_data &data);
   void deregister_descriptor(socket_type descriptor, per_descriptor_data &data, bool closing);
   void deregister_internal_descriptor(socket_type descriptor, per_descriptor_data &data);
   void cleanup_descriptor_data(per_descriptor_data &data);

   template <typename Time_Traits>
   void add_timer_queue(timer_queue<Time_Traits> &queue) {
      do_add_timer_queue(queue);
   }
   template <typename Time_Traits>
   void remove_timer_queue(timer_queue<Time_Traits> &queue) {
      do_remove_timer_queue(queue);
   }
   template <typename Time_Traits>
   void schedule_timer(timer_queue<Time_Traits> &queue, const typename Time_Traits::time_type &time,
                       typename timer_queue<Time_Traits>::per_timer_data &timer, wait_op *op);
   template <typename Time_Traits>
   std::size_t cancel_timer(timer_queue<Time_Traits> &queue, typename timer_queue<Time_Traits>::per_timer_data &timer,
                            std::size_t max_cancelled = (std::numeric_limits<std::size_t>::max)());
   template <typename Time_Traits>
   void move_timer(timer_queue<Time_Traits> &queue, typename timer_queue<Time_Traits>::per_timer_data &target,
                   typename timer_queue<Time_Traits>::per_timer_data &source);

   // usec 0: do not wait; negative: wait for an event, an interruption or the earliest timer (at
   // most max_wait_msec); positive: wait at most that long as well.
   void run(long usec, op_queue<operation> &ops);
   void interrupt();

private:
   void do_add_timer_queue(timer_queue_base &queue);
   void do_remove_timer_queue(timer_queue_base &queue);
   void cancel_ops_unlocked(socket_type descriptor);
   // Hands completions to the scheduler; kept out of line so this header needs no complete scheduler.
   void post_deferred(op_queue<operation> &ops);
   void post_immediate(operation *op, bool is_continuation);
   void count_work_started();

   scheduler &scheduler_;
   boost::asio::detail::mutex mutex_;
   select_interrupter interrupter_;
   reactor_op_queue<socket_type> op_queue_[max_ops];
   timer_queue_set timer_queues_;
   bool shutdown_;
};

template <typename Time_Traits>
void poll_reactor::schedule_timer(timer_queue<Time_Traits> &queue, const typename Time_Traits::time_type &time,
                                  typename timer_queue<Time_Traits>::per_timer_data &timer, wait_op *op) {
   boost::asio::detail::mutex::scoped_lock lock(mutex_);
   if (shutdown_) {
      post_immediate(op, false);
      return;
   }
   bool earliest = queue.enqueue_timer(time, timer, op);
   count_work_started();
   if (earliest) {
      interrupter_.interrupt();
   }
}

template <typename Time_Traits>
std::size_t poll_reactor::cancel_timer(timer_queue<Time_Traits> &queue,
                                       typename timer_queue<Time_Traits>::per_timer_data &timer,
                                       std::size_t max_cancelled) {
   boost::asio::detail::mutex::scoped_lock lock(mutex_);
   op_queue<operation> ops;
   std::size_t n = queue.cancel_timer(timer, ops, max_cancelled);
   lock.unlock();
   post_deferred(ops);
   return n;
}

template <typename Time_Traits>
void poll_reactor::move_timer(timer_queue<Time_Traits> &queue,
                              typename timer_queue<Time_Traits>::per_timer_data &target,
                              typename timer_queue<Time_Traits>::per_timer_data &source) {
   boost::asio::detail::mutex::scoped_lock lock(mutex_);
   op_queue<operation> ops;
   queue.cancel_timer(target, ops);
   queue.move_timer(target, source);
   lock.unlock();
   post_deferred(ops);
}

}  // namespace detail
}  // namespace asio
}  // namespace boost
