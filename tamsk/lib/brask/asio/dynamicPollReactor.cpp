#include <boost/asio/io_context.hpp>

#include "tamsk/lib/brask/asio/dynamicPollReactor.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include <boost/system/system_error.hpp>

namespace boost {
namespace asio {
namespace detail {

namespace {

std::atomic<dynamic_poll_reactor::probe_filter> g_probeFilter{nullptr};

// Converts between the opaque descriptor data and the epoll reactor's own pointer by value, so the
// epoll reactor reads and writes a real object of its own type.
class epoll_data_ref {
public:
   explicit epoll_data_ref(dynamic_poll_reactor::per_descriptor_data &data)
       : data_(data), state_(static_cast<epoll_reactor::per_descriptor_data>(data)) {}
   ~epoll_data_ref() { data_ = state_; }
   epoll_data_ref(const epoll_data_ref &) = delete;
   epoll_data_ref &operator=(const epoll_data_ref &) = delete;
   operator epoll_reactor::per_descriptor_data &() { return state_; }

private:
   dynamic_poll_reactor::per_descriptor_data &data_;
   epoll_reactor::per_descriptor_data state_;
};

}  // namespace

template <typename R>
class dynamic_poll_reactor::reactor_interface_impl : public dynamic_poll_reactor::reactor_interface {
public:
   explicit reactor_interface_impl(execution_context &ctx) : reactor_(ctx) {}

   void shutdown() override { reactor_.shutdown(); }
   void notify_fork(execution_context::fork_event fork_ev) override { reactor_.notify_fork(fork_ev); }
   void init_task() override { reactor_.init_task(); }
   int register_descriptor(socket_type descriptor, per_descriptor_data &data) override {
      Data d(data);
      return reactor_.register_descriptor(descriptor, d);
   }
   int register_internal_descriptor(int op_type, socket_type descriptor, per_descriptor_data &data,
                                    reactor_op *op) override {
      Data d(data);
      return reactor_.register_internal_descriptor(op_type, descriptor, d, op);
   }
   void move_descriptor(socket_type descriptor, per_descriptor_data &target, per_descriptor_data &source) override {
      Data t(target);
      Data s(source);
      reactor_.move_descriptor(descriptor, t, s);
   }
   void post_immediate_completion(reactor_op *op, bool is_continuation) override {
      reactor_.post_immediate_completion(op, is_continuation);
   }
   void start_op(int op_type, socket_type descriptor, per_descriptor_data &data, reactor_op *op, bool is_continuation,
                 bool allow_speculative) override {
      Data d(data);
      reactor_.start_op(op_type, descriptor, d, op, is_continuation, allow_speculative);
   }
   void cancel_ops(socket_type descriptor, per_descriptor_data &data) override {
      Data d(data);
      reactor_.cancel_ops(descriptor, d);
   }
   void deregister_descriptor(socket_type descriptor, per_descriptor_data &data, bool closing) override {
      Data d(data);
      reactor_.deregister_descriptor(descriptor, d, closing);
   }
   void deregister_internal_descriptor(socket_type descriptor, per_descriptor_data &data) override {
      Data d(data);
      reactor_.deregister_internal_descriptor(descriptor, d);
   }
   void cleanup_descriptor_data(per_descriptor_data &data) override {
      Data d(data);
      reactor_.cleanup_descriptor_data(d);
   }
   void add_timer_queue(timer_operation_interface &op) override { op.apply(reactor_); }
   void remove_timer_queue(timer_operation_interface &op) override { op.apply(reactor_); }
   void schedule_timer(timer_operation_interface &op) override { op.apply(reactor_); }
   void cancel_timer(timer_operation_interface &op) override { op.apply(reactor_); }
   void move_timer(timer_operation_interface &op) override { op.apply(reactor_); }
   void run(long usec, op_queue<operation> &ops) override { reactor_.run(usec, ops); }
   void interrupt() override { reactor_.interrupt(); }

private:
   // The poll reactor keeps nothing per descriptor; the epoll reactor gets its own pointer type.
   struct PollData {
      explicit PollData(per_descriptor_data &) {}
      operator poll_reactor::per_descriptor_data &() { return data; }
      poll_reactor::per_descriptor_data data;
   };
   using Data = std::conditional_t<std::is_same_v<R, epoll_reactor>, epoll_data_ref, PollData>;

   R reactor_;
};

dynamic_poll_reactor::dynamic_poll_reactor(execution_context &ctx)
    : execution_context_service_base<dynamic_poll_reactor>(ctx), impl_(nullptr) {
   try {
      impl_ = create_epoll(ctx);
   } catch (const boost::system::system_error &) {
      // epoll is missing or refuses a descriptor kind we need: poll(2) works everywhere.
   }
   if (!impl_) {
      impl_ = create_poll(ctx);
   }
}

dynamic_poll_reactor::~dynamic_poll_reactor() { delete impl_; }

bool dynamic_poll_reactor::uses_epoll() const {
   return dynamic_cast<reactor_interface_impl<epoll_reactor> *>(impl_) != nullptr;
}

void dynamic_poll_reactor::set_probe_filter_for_test(probe_filter filter) { g_probeFilter.store(filter); }

dynamic_poll_reactor::reactor_interface *dynamic_poll_reactor::create_epoll(execution_context &ctx) {
   std::unique_ptr<reactor_interface> impl(new reactor_interface_impl<epoll_reactor>(ctx));

   // The descriptor kinds the agent registers: TCP and local sockets, pipes and socket pairs.
   int fds[6] = {-1, -1, -1, -1, -1, -1};
   auto closeAll = [&fds] {
      for (int fd : fds) {
         if (fd != -1) {
            ::close(fd);
         }
      }
   };
   try {
      fds[0] = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
      fds[1] = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::pipe(&fds[2]) != 0) {
         fds[2] = fds[3] = -1;
      }
      if (::socketpair(AF_UNIX, SOCK_STREAM, 0, &fds[4]) != 0) {
         fds[4] = fds[5] = -1;
      }
      probe_filter filter = g_probeFilter.load();
      for (int i = 0; i < 6; ++i) {
         per_descriptor_data data = nullptr;
         int result = impl->register_descriptor(fds[i], data);
         if (filter) {
            result = filter(i, result);
         }
         if (result != 0) {
            impl->cleanup_descriptor_data(data);
            throw boost::system::system_error(boost::system::error_code(result, boost::system::system_category()));
         }
         impl->deregister_descriptor(fds[i], data, false);
         impl->cleanup_descriptor_data(data);
      }
   } catch (...) {
      closeAll();
      throw;
   }
   closeAll();
   return impl.release();
}

dynamic_poll_reactor::reactor_interface *dynamic_poll_reactor::create_poll(execution_context &ctx) {
   return new reactor_interface_impl<poll_reactor>(ctx);
}

}  // namespace detail
}  // namespace asio
}  // namespace boost
