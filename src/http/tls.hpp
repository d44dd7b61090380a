// The client side of TLS: the process default transport's context (each Transport has its own:
// the system trust store, TLS 1.2 at least) and what each connection sets before its handshake
// (SNI, the name or address to verify).
// Threading: on the connection's event loop.
#pragma once

#include <string>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/ssl.h>

#include "http/url.hpp"

namespace http_client {

namespace detail {

// Before the handshake: SNI with the host name (never an address), and the name or address
// the certificate must carry. False when OpenSSL refuses either.
bool prepare_verification(SSL* ssl, const HttpUrl& url);

// The error text of a failed handshake, naming a certificate verification failure.
std::string tls_failure_detail(SSL* ssl, const boost::system::error_code& ec);

}  // namespace detail
}  // namespace http_client
