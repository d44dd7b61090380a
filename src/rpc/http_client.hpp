// The outgoing HTTP client (src/http/client.hpp) under the rpc layer's names.
// Threading: as src/http/client.hpp states.
#pragma once

#include "http/client.hpp"

namespace rpc {

using http_client::CallLimits;
using http_client::HttpClient;
using http_client::HttpClientOptions;
using http_client::HttpHeaders;
using http_client::HttpResponse;
using http_client::HttpUrl;
using http_client::Transport;
using http_client::ReadBody;

}  // namespace rpc
