// The client side of TLS: the process default transport's context (each Transport has its own:
// the system trust store, TLS 1.2 at least) and what each connection sets before its handshake
// (SNI, the name or address to verify).
// Threading: shared_tls_context() from any thread; the others on the connection's event loop.
#pragma once

#include <string>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/ssl.h>

#include "http/url.hpp"

namespace http_client {

// The process default transport's TLS client context (Transport::process_default()->
// tls_context()), created on first use (thread-safe); throws when it cannot be. Loads the
// default trust store once; never destroyed.
boost::asio::ssl::context& shared_tls_context();

namespace detail {

// Before the handshake: SNI with the host name (never an address), and the name or address
// the certificate must carry. False when OpenSSL refuses either.
bool prepare_verification(SSL* ssl, const HttpUrl& url);

// The error text of a failed handshake, naming a certificate verification failure.
std::string tls_failure_detail(SSL* ssl, const boost::system::error_code& ec);

}  // namespace detail
}  // namespace http_client
