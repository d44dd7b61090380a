// The request id that follows a request's work: an executor adapter that installs the id
// (logging::RequestScope) around every function it runs, so that each resumption of a
// coroutine spawned on it, and of every coroutine or timer it hands its executor to, logs
// with that id whatever thread it runs on.
//
// Threading: the id is read by the functions the executor runs, so only the thread (or loop)
// that runs them may change it; work handed to another loop gets a copy (with_current_id).
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include "log/log.hpp"

namespace service {

// Shared by the executors of one request (or of one connection, whose requests take turns).
using RequestId = std::shared_ptr<std::string>;

template <class Inner>
class RequestExecutor {
 public:
  RequestExecutor(Inner inner, RequestId id) noexcept : inner_(std::move(inner)), id_(std::move(id)) {}

  [[nodiscard]] const Inner& inner() const noexcept { return inner_; }
  [[nodiscard]] const RequestId& id() const noexcept { return id_; }

  template <class Property>
  auto query(const Property& p) const -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
    return boost::asio::query(inner_, p);
  }

  template <class Property>
  auto require(const Property& p) const
      -> RequestExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
    return {boost::asio::require(inner_, p), id_};
  }

  template <class Property>
  auto prefer(const Property& p) const
      -> RequestExecutor<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
    return {boost::asio::prefer(inner_, p), id_};
  }

  template <class Function>
  void execute(Function&& f) const {
    inner_.execute(Scoped<std::decay_t<Function>>{id_, std::forward<Function>(f)});
  }

  friend bool operator==(const RequestExecutor& a, const RequestExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.id_ == b.id_;
  }
  friend bool operator!=(const RequestExecutor& a, const RequestExecutor& b) noexcept { return !(a == b); }

 private:
  template <class Function>
  struct Scoped {
    RequestId id;  // keeps the text alive while the function runs
    Function f;
    void operator()() {
      logging::RequestScope scope(id.get());
      std::move(f)();
    }
  };

  Inner inner_;
  RequestId id_;
};

// `ex` bound to a copy of this thread's request id, for work handed to another loop; `ex`
// itself outside a request.
inline boost::asio::any_io_executor with_current_id(boost::asio::any_io_executor ex) {
  const std::string* id = logging::current_request_id();
  if (id == nullptr || id->empty()) return ex;
  auto copy = std::make_shared<std::string>(*id);
  // An event loop's own executor is wrapped directly, not through a second type erasure.
  if (const auto* loop = ex.target<boost::asio::io_context::executor_type>())
    return RequestExecutor<boost::asio::io_context::executor_type>(*loop, std::move(copy));
  return RequestExecutor<boost::asio::any_io_executor>(std::move(ex), std::move(copy));
}

}  // namespace service
