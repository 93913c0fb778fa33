#pragma once
// Decides where each request on a connection ends, from the bytes the HTTP
// library reads, before the library acts on them. Only requests that every
// reader frames the same way pass: a request line and headers of plain syntax,
// one Content-Length or one "Transfer-Encoding: chunked" and never both, a
// body only where the library reads one, no coded bodies. Anything else is
// refused with a status, and nothing after it belongs to any request.
#include <cstddef>
#include <cstdint>
#include <string>

namespace velmora::service {

struct FramingLimits {
    std::size_t max_request_line = 8 * 1024;  // with its CRLF, as the library counts
    std::size_t max_header_line = 8 * 1024;   // the same
    std::size_t max_head_bytes = 16 * 1024;   // request line and headers
    std::size_t max_headers = 100;
    std::size_t max_body_bytes = 64 * 1024;  // decoded
};

class RequestFramer {
public:
    explicit RequestFramer(const FramingLimits& limits) : limits_(limits) {}

    // Starts the next request.
    void reset();
    // Follows n more bytes of the connection. 0 while they frame a request;
    // otherwise the status that refuses it (400, 411, 413, 414, 415 or 431).
    int feed(const char* p, std::size_t n);
    // The whole request, head and body, has been read.
    bool complete() const { return state_ == State::Done; }
    // Still in the request line or the headers.
    bool in_head() const { return state_ == State::RequestLine || state_ == State::HeaderLine; }

private:
    enum class State {
        RequestLine,
        HeaderLine,
        LengthBody,
        ChunkSize,
        ChunkExtension,
        ChunkSizeEnd,
        ChunkData,
        ChunkDataCr,
        ChunkDataLf,
        LastChunkCr,
        LastChunkLf,
        Done,
    };

    int head_byte(char c);
    int end_of_line();
    int request_line();
    int header_line();
    int end_of_head();
    int chunk_byte(char c);

    const FramingLimits& limits_;
    State state_ = State::RequestLine;
    std::string line_;
    bool cr_ = false;  // the line's CR has arrived, its LF is next
    std::size_t head_bytes_ = 0, headers_ = 0;
    std::string method_, version_;
    int length_headers_ = 0, coding_headers_ = 0;
    std::string length_, coding_, content_coding_;
    std::uint64_t left_ = 0, decoded_ = 0;
    std::size_t size_digits_ = 0, extension_bytes_ = 0;
    bool size_seen_ = false;
};

}  // namespace velmora::service
