/*
 * Readies one OpenSSL session so that the handshake checks the server's certificate against the
 * URL's host, and words the error when that handshake fails. Both functions work on the same SSL
 * object: the first must run before the handshake, the second reads the verify result the
 * handshake left there.
 */
#include "http/tls.hpp"

#include <fmt/format.h>
#include <openssl/x509_vfy.h>

namespace http_client {

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {

bool prepare_verification(SSL* ssl, const HttpUrl& url) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  bool ok;
  if (url.ip()) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, url.host().c_str()) == 1;
  } else {
    // With this flag a certificate name such as f*.example.com matches no host, while
    // *.example.com still matches one whole label.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = SSL_set_tlsext_host_name(ssl, url.host().c_str()) == 1 &&
         X509_VERIFY_PARAM_set1_host(param, url.host().c_str(), url.host().size()) == 1;
  }
  if (ok) SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  return ok;
}

std::string tls_failure_detail(SSL* ssl, const error_code& ec) {
  long verify = SSL_get_verify_result(ssl);
  // X509_V_OK also stands when the handshake failed for another reason, such as a dropped
  // connection; ec then says why.
  if (verify != X509_V_OK)
    return fmt::format("TLS handshake failed: certificate verify failed ({})",
                       X509_verify_cert_error_string(verify));
  return "TLS handshake failed: " + ec.message();
}

}  // namespace detail
}  // namespace http_client
