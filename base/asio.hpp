#pragma once
// One place that pulls in the Asio pieces the host uses, so every module sees
// the same configuration.
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace qm {
namespace asio = boost::asio;
using boost::system::error_code;
template <class T = void>
using Task = boost::asio::awaitable<T>;
using namespace boost::asio::experimental::awaitable_operators;
}  // namespace qm
