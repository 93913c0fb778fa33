/*
 * Sorts libcurl's result codes into a kind and a reason. Most codes decide this alone; time-outs,
 * broken transfers and aborts also depend on how far the transfer had come. run() calls it after
 * dealing with the failures it recognises itself, such as an exception from a callback, a refused
 * resend or a download that is too slow.
 */
#include "core/net/curl_failure.h"

#include <curl/curl.h>

namespace velmora::http {

Classification classify_curl_code(int code, const TransferPhase& phase) {
    switch (static_cast<CURLcode>(code)) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_PROXY:
            return {ErrorKind::CannotConnect, Reason::CannotConnect};
        // TLS failures count as CannotConnect, since no request has gone out yet; only the reason
        // sets them apart from an unreachable server.
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_USE_SSL_FAILED:
            return {ErrorKind::CannotConnect, Reason::SecureChannel};
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return {ErrorKind::CannotConnect, Reason::CertificateRefused};
        case CURLE_OPERATION_TIMEDOUT:
            // Only the connect time-out is libcurl's own; once the server has
            // accepted the connection, its silence is a time-out.
            if (phase.connected || phase.head_received) return {ErrorKind::TimedOut, Reason::TimedOut};
            // run() also sets connected once the TCP connection is up, so a stalled TLS handshake
            // gives TimedOut above and only an unaccepted connection gets here.
            return {ErrorKind::CannotConnect, Reason::ConnectTimedOut};
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            // Only the final answer's head counts: a connection lost after a redirect's head is
            // still NoAnswer.
            if (phase.head_received) return {ErrorKind::BrokenTransfer, Reason::BrokenTransfer};
            return {ErrorKind::CannotConnect, Reason::NoAnswer};
        case CURLE_ABORTED_BY_CALLBACK:
            // perform_with_clocks gives this code when one of its own clocks ends the transfer,
            // having set the matching flag first.
            if (phase.read_timed_out || phase.deadline_passed) return {ErrorKind::TimedOut, Reason::TimedOut};
            return {ErrorKind::Other, Reason::Other};
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return {ErrorKind::Other, Reason::InvalidUrl};
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_WEIRD_SERVER_REPLY:
            return {ErrorKind::Other, Reason::AnswerRefused};
        case CURLE_FILESIZE_EXCEEDED:
#if LIBCURL_VERSION_NUM >= 0x080600
        // The version number packs one byte for each part, so 0x080600 is 8.6.0; older headers
        // lack this code.
        case CURLE_TOO_LARGE:  // a header past libcurl's limits
#endif
            return {ErrorKind::Other, Reason::AnswerTooLarge};
        // CURLE_OUT_OF_MEMORY ends up here; run() replaces the result with AnswerTooLarge when it
        // came in the middle of a head.
        default:
            return {ErrorKind::Other, Reason::Other};
    }
}

}  // namespace velmora::http
