#include "http/exchange.hpp"

#include <algorithm>
#include <cstdint>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>

#include "http/read.hpp"

namespace http_client::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using boost::system::in_place_error;
using Result = boost::system::result<HttpResponse, HttpError>;

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// A request written in one piece cannot be held back by Nagle's algorithm (nothing of ours
// is unacknowledged when it is sent); only larger ones need TCP_NODELAY, which costs a
// system call per connection.
constexpr std::size_t kNoDelayThreshold = 1024;

// A string body that grows with the bytes received rather than reserving the declared length
// at once: a server that declares a large body and sends it slowly holds only what it sent.
struct ReceivedBody {
  using value_type = std::string;
  // Reserved for a body of declared length: a node's usual reply fits.
  static constexpr std::size_t kFirstReserve = 2048;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      ec = {};
      if (length) body_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, kFirstReserve)));
    }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, error_code& ec) {
      ec = {};
      const std::size_t n = asio::buffer_size(buffers);
      const std::size_t size = body_.size();
      body_.resize(size + n);  // grows geometrically
      return asio::buffer_copy(asio::buffer(body_.data() + size, n), buffers);
    }
    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

}  // namespace

// Interim replies passed over before the reply is taken as final.
constexpr int kMaxInterimReplies = 16;

template <class Stream>
asio::awaitable<Exchange> exchange(const Call& call, Connection& conn, Stream& stream,
                                   std::string& req, bool reused, ReadBody read_body) {
  call.attach(conn);
  if (!conn.no_delay && req.size() > kNoDelayThreshold) {
    error_code ignored;
    conn.socket().set_option(tcp::no_delay(true), ignored);
    conn.no_delay = true;
  }
  error_code wec;
  for (std::size_t done = 0; !wec && done < req.size();) {
    std::size_t n = 0;
    std::tie(wec, n) = co_await stream.async_write_some(asio::buffer(req.data() + done, req.size() - done), nothrow);
    done += n;
  }
  // A reused connection that fails before any reply byte was most likely closed by the
  // server while idle; the caller then tries another connection.
  if (wec) {
    if (reused && !call.expired(wec)) co_return Exchange{};
    co_return Exchange{Result(in_place_error, call.before_head(wec))};
  }

  // Interim 1xx replies (100 Continue, 103 Early Hints) precede the real one and are passed
  // over; 101 is final, since nothing here switches protocols.
  std::optional<http::response_parser<ReceivedBody>> parser;
  for (int interim = 0;; ++interim) {
    parser.emplace();
    parser->body_limit(boost::none);  // the cap applies only to a body that is read, below
    error_code hec;
    while (!hec && !parser->is_header_done()) hec = co_await http_wire::read_some(stream, conn.buffer, *parser);
    if (hec) {
      if (reused && interim == 0 && !parser->got_some() && conn.buffer.size() == 0 && !call.expired(hec) &&
          (hec == http::error::end_of_stream || hec == asio::error::eof ||
           hec == asio::error::connection_reset || hec == asio::ssl::error::stream_truncated))
        co_return Exchange{};
      if (parser->is_header_done())
        co_return Exchange{Result(in_place_error, call.in_body(hec, parser->get().result_int()))};
      co_return Exchange{Result(in_place_error, call.before_head(hec))};
    }
    const unsigned s = parser->get().result_int();
    if (s < 100 || s > 199 || s == 101 || interim + 1 == kMaxInterimReplies) break;
  }

  const unsigned status = parser->get().result_int();
  Exchange ex;
  HttpResponse out;
  out.status = status;
  if (read_body == ReadBody::OnSuccess && (status < 200 || status > 299)) {
    out.headers = std::move(static_cast<http::fields&>(parser->get().base()));
    ex.result = Result(std::move(out));
    co_return ex;  // body unread: the connection cannot be reused
  }
  const auto limit = call.body_limit;
  if (auto declared = parser->content_length(); declared && *declared > limit)
    co_return Exchange{Result(in_place_error, call.in_body(http::error::body_limit, status))};
  parser->body_limit(limit);  // bodies read to the end of the stream or in chunks
  parser->eager(true);
  ReplyCharge charge(call.account);
  while (!parser->is_done()) {
    // A body that came with the head (the usual case) is taken without another awaited step.
    error_code bec;
    if (!http_wire::put_buffered(conn.buffer, *parser, bec)) bec = co_await http_wire::read_some(stream, conn.buffer, *parser);
    if (bec) co_return Exchange{Result(in_place_error, call.in_body(bec, status))};
    if (!charge.update(parser->get().body().size() + conn.buffer.size()))
      co_return Exchange{Result(in_place_error, call.in_body({}, status, "reply buffers of the process are full"))};
  }

  auto msg = parser->release();
  ex.reusable = msg.keep_alive() && conn.buffer.size() == 0;
  out.body = std::move(msg.body());
  out.headers = std::move(static_cast<http::fields&>(msg.base()));
  ex.result = Result(std::move(out));
  co_return ex;
}

template asio::awaitable<Exchange> exchange(const Call&, Connection&, Connection::Plain&, std::string&, bool,
                                            ReadBody);
template asio::awaitable<Exchange> exchange(const Call&, Connection&, Connection::Tls&, std::string&, bool,
                                            ReadBody);

}  // namespace http_client::detail
