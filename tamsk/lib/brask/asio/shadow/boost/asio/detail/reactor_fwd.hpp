// Replaces the library's reactor selection: every I/O context drives the dynamic reactor, which picks
// the epoll or the poll implementation for that context when it is created.
#ifndef BOOST_ASIO_DETAIL_REACTOR_FWD_HPP
#define BOOST_ASIO_DETAIL_REACTOR_FWD_HPP

#include <boost/asio/detail/config.hpp>

namespace boost {
namespace asio {
namespace detail {

typedef class dynamic_poll_reactor reactor;

}  // namespace detail
}  // namespace asio
}  // namespace boost

#endif  // BOOST_ASIO_DETAIL_REACTOR_FWD_HPP
