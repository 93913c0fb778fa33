#pragma once
// How a failed libcurl transfer becomes an HttpError's kind and reason.

#include "core/net/http_client.h"

namespace velmora::http {

// How far the transfer had come when it failed.
struct TransferPhase {
    bool connected = false;        // the server (or the proxy) had accepted the connection
    bool head_received = false;    // the final answer's head had arrived
    bool read_timed_out = false;   // our read time-out ended the transfer
    bool deadline_passed = false;  // the whole-answer time-out ended it
};

struct Classification {
    ErrorKind kind;
    Reason reason;
};

// The one mapping of libcurl's result codes (a CURLcode other than CURLE_OK).
Classification classify_curl_code(int code, const TransferPhase& phase);

}  // namespace velmora::http
