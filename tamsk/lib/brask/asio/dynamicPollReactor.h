#pragma once

// The reactor of every I/O context. It chooses, once per context, the library's epoll reactor when
// epoll accepts every kind of descriptor the agent uses, and the poll reactor otherwise, and forwards
// each call to the chosen one through one abstract interface. The library's scheduler and services
// reach it through the shadowed reactor selection headers.
//
// This header is included from inside the library's scheduler implementation, so the class must be
// complete before the scheduler, epoll and poll headers are pulled in below it.

#include <boost/asio/detail/config.hpp>

#include <cstddef>

#include <boost/asio/detail/limits.hpp>
#include <boost/asio/detail/op_queue.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_types.hpp>
#include <boost/asio/detail/timer_queue.hpp>
#include <boost/asio/detail/wait_op.hpp>
#include <boost/asio/execution_context.hpp>

namespace boost {
namespace asio {
namespace detail {

class epoll_reactor;
class poll_reactor;

class dynamic_poll_reactor : public execution_context_service_base<dynamic_poll_reactor> {
public:
   enum op_types { read_op = 0, write_op = 1, connect_op = 1, except_op = 2, max_ops = 3 };

   // The epoll reactor's pointer to its per-descriptor state, kept opaque here so that this class
   // does not need the epoll reactor's definition; the poll reactor never touches it.
   typedef void *per_descriptor_data;

   // One type-erased call of a timer template member.
   class timer_operation_interface {
   public:
      virtual ~timer_operation_interface() = default;
      virtual void apply(poll_reactor &reactor) = 0;
      virtual void apply(epoll_reactor &reactor) = 0;
   };

   class reactor_interface {
   public:
      virtual ~reactor_interface() = default;
      virtual void shutdown() = 0;
      virtual void notify_fork(execution_context::fork_event fork_ev) = 0;
      virtual void init_task() = 0;
      virtual int register_descriptor(socket_type descriptor, per_descriptor_data &data) = 0;
      virtual int register_internal_descriptor(int op_type, socket_type descriptor, per_descriptor_data &data,
                                               reactor_op *op) = 0;
      virtual void move_descriptor(socket_type descriptor, per_descriptor_data &target,
                                   per_descriptor_data &source) = 0;
      virtual void post_immediate_completion(reactor_op *op, bool is_continuation) = 0;
      virtual void start_op(int op_type, socket_type descriptor, per_descriptor_data &data, reactor_op *op,
                            bool is_continuation, bool allow_speculative) = 0;
      virtual void cancel_ops(socket_type descriptor, per_descriptor_data &data) = 0;
      virtual void deregister_descriptor(socket_type descriptor, per_descriptor_data &data, bool closing) = 0;
      virtual void deregister_internal_descriptor(socket_type descriptor, per_descriptor_data &data) = 0;
      virtual void cleanup_descriptor_data(per_descriptor_data &data) = 0;
      virtual void add_timer_queue(timer_operation_interface &op) = 0;
      virtual void remove_timer_queue(timer_operation_interface &op) = 0;
      virtual void schedule_timer(timer_operation_interface &op) = 0;
      virtual void cancel_timer(timer_operation_interface &op) = 0;
      virtual void move_timer(timer_operation_interface &op) = 0;
      virtual void run(long usec, op_queue<operation> &ops) = 0;
      virtual void interrupt() = 0;
   };

   template <typename R>
   class reactor_interface_impl;

   template <typename Time_Traits>
   class add_timer_queue_operation;
   template <typename Time_Traits>
   class remove_timer_queue_operation;
   template <typename Time_Traits>
   class schedule_timer_operation;
   template <typename Time_Traits>
   class cancel_timer_operation;
   template <typename Time_Traits>
   class move_timer_operation;

   explicit dynamic_poll_reactor(execution_context &ctx);
   ~dynamic_poll_reactor() override;

   void shutdown() override { impl_->shutdown(); }
   void notify_fork(execution_context::fork_event fork_ev) override { impl_->notify_fork(fork_ev); }

   void init_task() { impl_->init_task(); }
   int register_descriptor(socket_type descriptor, per_descriptor_data &data) {
      return impl_->register_descriptor(descriptor, data);
   }
   int register_internal_descriptor(int op_type, socket_type descriptor, per_descriptor_data &data, reactor_op *op) {
      return impl_->register_internal_descriptor(op_type, descriptor, data, op);
   }
   void move_descriptor(socket_type descriptor, per_descriptor_data &target, per_descriptor_data &source) {
      impl_->move_descriptor(descriptor, target, source);
   }
   void post_immediate_completion(reactor_op *op, bool is_continuation) {
      impl_->post_immediate_completion(op, is_continuation);
   }
   void start_op(int op_type, socket_type descriptor, per_descriptor_data &data, reactor_op *op, bool is_continuation,
                 bool allow_speculative) {
      impl_->start_op(op_type, descriptor, data, op, is_continuation, allow_speculative);
   }
   void cancel_ops(socket_type descriptor, per_descriptor_data &data) { impl_->cancel_ops(descriptor, data); }
   void deregister_descriptor(socket_type descriptor, per_descriptor_data &data, bool closing) {
      impl_->deregister_descriptor(descriptor, data, closing);
   }
   void deregister_internal_descriptor(socket_type descriptor, per_descriptor_data &data) {
      impl_->deregister_internal_descriptor(descriptor, data);
   }
   void cleanup_descriptor_data(per_descriptor_data &data) { impl_->cleanup_descriptor_data(data); }

   template <typename Time_Traits>
   void add_timer_queue(timer_queue<Time_Traits> &queue);
   template <typename Time_Traits>
   void remove_timer_queue(timer_queue<Time_Traits> &queue);
   template <typename Time_Traits>
   void schedule_timer(timer_queue<Time_Traits> &queue, const typename Time_Traits::time_type &time,
                       typename timer_queue<Time_Traits>::per_timer_data &timer, wait_op *op);
   template <typename Time_Traits>
   std::size_t cancel_timer(timer_queue<Time_Traits> &queue, typename timer_queue<Time_Traits>::per_timer_data &timer,
                            std::size_t max_cancelled = (std::numeric_limits<std::size_t>::max)());
   template <typename Time_Traits>
   void move_timer(timer_queue<Time_Traits> &queue, typename timer_queue<Time_Traits>::per_timer_data &target,
                   typename timer_queue<Time_Traits>::per_timer_data &source);

   // The library's scheduler passes 0 (do not wait), -1 (wait without a limit of its own) or a limit.
   void run(long usec, op_queue<operation> &ops) { impl_->run(usec, ops); }
   void interrupt() { impl_->interrupt(); }

   // Which implementation this context runs; for diagnostics and tests only.
   bool uses_epoll() const;

   // Test seam: called with each probe descriptor's index (0 to 5) and its registration result; what
   // it returns is taken as the result. Lets a test make epoll look unusable (or refuse with EPERM).
   typedef int (*probe_filter)(int probe_index, int result);
   static void set_probe_filter_for_test(probe_filter filter);

private:
   static reactor_interface *create_epoll(execution_context &ctx);
   static reactor_interface *create_poll(execution_context &ctx);

   reactor_interface *impl_;
};

template <typename Time_Traits>
class dynamic_poll_reactor::add_timer_queue_operation : public timer_operation_interface {
public:
   explicit add_timer_queue_operation(timer_queue<Time_Traits> *queue) : queue_(queue) {}
   void apply(poll_reactor &reactor) override;
   void apply(epoll_reactor &reactor) override;

private:
   timer_queue<Time_Traits> *queue_;
};

template <typename Time_Traits>
class dynamic_poll_reactor::remove_timer_queue_operation : public timer_operation_interface {
public:
   explicit remove_timer_queue_operation(timer_queue<Time_Traits> *queue) : queue_(queue) {}
   void apply(poll_reactor &reactor) override;
   void apply(epoll_reactor &reactor) override;

private:
   timer_queue<Time_Traits> *queue_;
};

template <typename Time_Traits>
class dynamic_poll_reactor::schedule_timer_operation : public timer_operation_interface {
public:
   schedule_timer_operation(timer_queue<Time_Traits> *queue, const typename Time_Traits::time_type *time,
                            typename timer_queue<Time_Traits>::per_timer_data *timer, wait_op *op)
       : queue_(queue), time_(time), timer_(timer), op_(op) {}
   void apply(poll_reactor &reactor) override;
   void apply(epoll_reactor &reactor) override;

private:
   timer_queue<Time_Traits> *queue_;
   const typename Time_Traits::time_type *time_;
   typename timer_queue<Time_Traits>::per_timer_data *timer_;
   wait_op *op_;
};

template <typename Time_Traits>
class dynamic_poll_reactor::cancel_timer_operation : public timer_operation_interface {
public:
   cancel_timer_operation(timer_queue<Time_Traits> *queue, typename timer_queue<Time_Traits>::per_timer_data *timer,
                          std::size_t max_cancelled)
       : queue_(queue), timer_(timer), max_cancelled_(max_cancelled) {}
   void apply(poll_reactor &reactor) override;
   void apply(epoll_reactor &reactor) override;
   std::size_t result() const { return result_; }

private:
   timer_queue<Time_Traits> *queue_;
   typename timer_queue<Time_Traits>::per_timer_data *timer_;
   std::size_t max_cancelled_;
   std::size_t result_ = 0;
};

// The library moves a timer's waits when a timer object is move-constructed or move-assigned.
template <typename Time_Traits>
class dynamic_poll_reactor::move_timer_operation : public timer_operation_interface {
public:
   move_timer_operation(timer_queue<Time_Traits> *queue, typename timer_queue<Time_Traits>::per_timer_data *target,
                        typename timer_queue<Time_Traits>::per_timer_data *source)
       : queue_(queue), target_(target), source_(source) {}
   void apply(poll_reactor &reactor) override;
   void apply(epoll_reactor &reactor) override;

private:
   timer_queue<Time_Traits> *queue_;
   typename timer_queue<Time_Traits>::per_timer_data *target_;
   typename timer_queue<Time_Traits>::per_timer_data *source_;
};

// Each timer call builds its operation on the caller's stack: no allocation per call.
template <typename Time_Traits>
void dynamic_poll_reactor::add_timer_queue(timer_queue<Time_Traits> &queue) {
   add_timer_queue_operation<Time_Traits> op(&queue);
   impl_->add_timer_queue(op);
}

template <typename Time_Traits>
void dynamic_poll_reactor::remove_timer_queue(timer_queue<Time_Traits> &queue) {
   remove_timer_queue_operation<Time_Traits> op(&queue);
   impl_->remove_timer_queue(op);
}

template <typename Time_Traits>
void dynamic_poll_reactor::schedule_timer(timer_queue<Time_Traits> &queue, const typename Time_Traits::time_type &time,
                                          typename timer_queue<Time_Traits>::per_timer_data &timer, wait_op *op) {
   schedule_timer_operation<Time_Traits> sop(&queue, &time, &timer, op);
   impl_->schedule_timer(sop);
}

template <typename Time_Traits>
std::size_t dynamic_poll_reactor::cancel_timer(timer_queue<Time_Traits> &queue,
                                               typename timer_queue<Time_Traits>::per_timer_data &timer,
                                               std::size_t max_cancelled) {
   cancel_timer_operation<Time_Traits> op(&queue, &timer, max_cancelled);
   impl_->cancel_timer(op);
   return op.result();
}

template <typename Time_Traits>
void dynamic_poll_reactor::move_timer(timer_queue<Time_Traits> &queue,
                                      typename timer_queue<Time_Traits>::per_timer_data &target,
                                      typename timer_queue<Time_Traits>::per_timer_data &source) {
   move_timer_operation<Time_Traits> op(&queue, &target, &source);
   impl_->move_timer(op);
}

}  // namespace detail
}  // namespace asio
}  // namespace boost

// Now that the class is complete the scheduler (which uses it) and both implementations can follow.
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/detail/epoll_reactor.hpp>

#include "tamsk/lib/brask/asio/pollReactor.h"

namespace boost {
namespace asio {
namespace detail {

#define BRASK_DYNAMIC_REACTOR_APPLY(Op, Reactor, ...)                    \
   template <typename Time_Traits>                                       \
   void dynamic_poll_reactor::Op<Time_Traits>::apply(Reactor &reactor) { \
      __VA_ARGS__;                                                       \
   }

BRASK_DYNAMIC_REACTOR_APPLY(add_timer_queue_operation, poll_reactor, reactor.add_timer_queue(*queue_))
BRASK_DYNAMIC_REACTOR_APPLY(add_timer_queue_operation, epoll_reactor, reactor.add_timer_queue(*queue_))
BRASK_DYNAMIC_REACTOR_APPLY(remove_timer_queue_operation, poll_reactor, reactor.remove_timer_queue(*queue_))
BRASK_DYNAMIC_REACTOR_APPLY(remove_timer_queue_operation, epoll_reactor, reactor.remove_timer_queue(*queue_))
BRASK_DYNAMIC_REACTOR_APPLY(schedule_timer_operation, poll_reactor,
                            reactor.schedule_timer(*queue_, *time_, *timer_, op_))
BRASK_DYNAMIC_REACTOR_APPLY(schedule_timer_operation, epoll_reactor,
                            reactor.schedule_timer(*queue_, *time_, *timer_, op_))
BRASK_DYNAMIC_REACTOR_APPLY(cancel_timer_operation, poll_reactor,
                            result_ = reactor.cancel_timer(*queue_, *timer_, max_cancelled_))
BRASK_DYNAMIC_REACTOR_APPLY(cancel_timer_operation, epoll_reactor,
                            result_ = reactor.cancel_timer(*queue_, *timer_, max_cancelled_))
BRASK_DYNAMIC_REACTOR_APPLY(move_timer_operation, poll_reactor, reactor.move_timer(*queue_, *target_, *source_))
BRASK_DYNAMIC_REACTOR_APPLY(move_timer_operation, epoll_reactor, reactor.move_timer(*queue_, *target_, *source_))

#undef BRASK_DYNAMIC_REACTOR_APPLY

}  // namespace detail
}  // namespace asio
}  // namespace boost
