#include "quorvane/graph/transport.hpp"

// The build setting's value reaches this one source only (a change recompiles nothing else).
#ifndef QUORVANE_GRAPH_BASE_URL
#define QUORVANE_GRAPH_BASE_URL "https://graph.microsoft.com/v1.0/"
#endif

namespace quorvane::graph {

Endpoint production_endpoint() {
    return Endpoint{.base_url = QUORVANE_GRAPH_BASE_URL, .reach = tls::Reach{}};
}

}  // namespace quorvane::graph
