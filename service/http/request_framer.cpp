/*
 * Checks the framing of one HTTP request as its bytes arrive, without storing the body. feed()
 * drives a state machine: head bytes gather into lines, end_of_head() picks the body's framing
 * from the headers seen, and body bytes are only counted. A result of 0 means go on, anything else
 * is the status to refuse with. All progress is kept in members, so input may be split anywhere,
 * but reset() must run between requests.
 */
#include "service/http/request_framer.h"

#include <algorithm>
#include <cstring>

#include "core/text/ascii_text.h"

namespace velmora::service {
namespace {

bool is_token_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    // strchr also finds the string's terminating zero, so a NUL byte has to be excluded first.
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
           (u != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool is_token(const std::string& s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char); }

bool is_control(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7F;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void RequestFramer::reset() {
    state_ = State::RequestLine;
    line_.clear();
    cr_ = false;
    head_bytes_ = headers_ = 0;
    method_.clear();
    version_.clear();
    length_headers_ = coding_headers_ = 0;
    length_.clear();
    coding_.clear();
    content_coding_.clear();
    left_ = decoded_ = 0;
    size_digits_ = extension_bytes_ = 0;
    size_seen_ = false;
}

int RequestFramer::feed(const char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        switch (state_) {
            case State::RequestLine:
            case State::HeaderLine:
                if (int status = head_byte(p[i])) return status;
                break;
            case State::LengthBody:
            case State::ChunkData: {
                // Skips as much of the body as this buffer holds: with left_ 5 and 3 bytes here,
                // it takes 3 and leaves 2. Both states are entered only with left_ above 0, so
                // take is at least 1 and the step below, one short because the loop adds one,
                // cannot wrap.
                const std::uint64_t take = std::min<std::uint64_t>(left_, n - i);
                left_ -= take;
                i += static_cast<std::size_t>(take) - 1;
                if (left_ == 0) state_ = state_ == State::LengthBody ? State::Done : State::ChunkDataCr;
                break;
            }
            case State::Done:
                return 400;  // read past the end of the request it had read
            default:
                if (int status = chunk_byte(p[i])) return status;
                break;
        }
    }
    return 0;
}

int RequestFramer::head_byte(char c) {
    // Counts every byte of the head, line ends included, across all lines.
    if (++head_bytes_ > limits_.max_head_bytes) return 431;
    if (cr_) {
        if (c != '\n') return 400;
        cr_ = false;
        return end_of_line();
    }
    if (c == '\r') {
        cr_ = true;
        return 0;
    }
    if (c == '\n' || is_control(c)) return 400;  // a bare LF ends a line for some readers, not for others
    line_ += c;
    // The 2 stands for the CR LF still to come: with a limit of 100, the 99th character is
    // refused.
    if (state_ == State::RequestLine && line_.size() + 2 > limits_.max_request_line) return 414;
    if (state_ == State::HeaderLine && line_.size() + 2 > limits_.max_header_line) return 431;
    return 0;
}

int RequestFramer::end_of_line() {
    int status = 0;
    if (state_ == State::RequestLine) {
        status = request_line();
        state_ = State::HeaderLine;
    } else {
        status = line_.empty() ? end_of_head() : header_line();
    }
    line_.clear();
    return status;
}

int RequestFramer::request_line() {
    const auto first = line_.find(' ');
    const auto second = first == std::string::npos ? first : line_.find(' ', first + 1);
    if (second == std::string::npos) return 400;
    method_ = line_.substr(0, first);
    const std::string target = line_.substr(first + 1, second - first - 1);
    // Everything after the second space, so an extra space in the line ends up here and fails the
    // version check: "GET /a b HTTP/1.1" gives "b HTTP/1.1".
    version_ = line_.substr(second + 1);
    if (!is_token(method_) || target.empty()) return 400;
    for (const char c : target)
        if (c == ' ' || c == '\t') return 400;
    if (version_ != "HTTP/1.1" && version_ != "HTTP/1.0") return 400;
    return 0;
}

int RequestFramer::header_line() {
    if (++headers_ > limits_.max_headers) return 431;
    // There is a first character, because end_of_line sends an empty line to end_of_head.
    if (line_[0] == ' ' || line_[0] == '\t') return 400;  // a folded line
    const auto colon = line_.find(':');
    if (colon == std::string::npos) return 400;
    const std::string name = to_lower(line_.substr(0, colon));
    if (!is_token(name)) return 400;  // white space before the colon included
    const std::string value = trim(std::string_view(line_).substr(colon + 1), kSpaceAndTab);
    if (name == "content-length") {
        // Only counted here and judged in end_of_head, since the order of headers must not matter.
        // A repeated length is refused even if both values agree.
        ++length_headers_;
        length_ = value;
    } else if (name == "transfer-encoding") {
        ++coding_headers_;
        coding_ = value;
    } else if (name == "content-encoding") {
        // Repeated headers are joined, so "identity" followed by "gzip" cannot pass as plain
        // "identity".
        content_coding_ += content_coding_.empty() ? value : "," + value;
    }
    return 0;
}

int RequestFramer::end_of_head() {
    // The library reads a chunked body for these methods only, and a counted one for DELETE as well.
    const bool reads_body = method_ == "POST" || method_ == "PUT" || method_ == "PATCH";
    const bool reads_counted_body = reads_body || method_ == "DELETE";
    if (coding_headers_ > 0) {
        // A chunked body that also states a length could be framed in two ways, so the pair is
        // refused.
        if (coding_headers_ > 1 || to_lower(coding_) != "chunked" || length_headers_ > 0 || version_ != "HTTP/1.1" ||
            !reads_body)
            return 400;
        state_ = State::ChunkSize;
    } else if (length_headers_ > 0) {
        if (length_headers_ > 1 || length_.empty()) return 400;
        for (const char c : length_)
            if (c < '0' || c > '9') return 400;
        // Leading zeros don't count towards the size: "0005" is 5, and all zeros is 0. What is
        // left to parse has 1 to 19 digits, which fits in 64 bits.
        const auto digits = length_.find_first_not_of('0');
        if (digits != std::string::npos && length_.size() - digits > 19) return 413;
        left_ = digits == std::string::npos ? 0 : *parse_decimal(std::string_view(length_).substr(digits), 19);
        if (left_ > limits_.max_body_bytes) return 413;
        if (left_ > 0 && !reads_counted_body) return 400;
        state_ = left_ > 0 ? State::LengthBody : State::Done;
    } else {
        if (reads_body) return 411;
        state_ = State::Done;
    }
    // The library inflates coded bodies after the size check, so their size would be unbounded.
    if (state_ != State::Done && !content_coding_.empty() && to_lower(content_coding_) != "identity") return 415;
    return 0;
}

int RequestFramer::chunk_byte(char c) {
    switch (state_) {
        case State::ChunkSize: {
            const int digit = hex_value(c);
            if (digit >= 0) {
                // Leading zeros are not counted as digits, so "001A" has two and gives 1, then 26.
                if (left_ > 0 || digit > 0) ++size_digits_;
                left_ = left_ * 16 + static_cast<std::uint64_t>(digit);
                // Sixteen hexadecimal digits just fill 64 bits; a seventeenth could wrap left_,
                // but the digit count catches it. decoded_ never exceeds the limit, so the
                // subtraction holds: with 90 of 100 used, A passes and B is refused.
                if (size_digits_ > 16 || left_ > limits_.max_body_bytes - decoded_) return 413;
                size_seen_ = true;
                return 0;
            }
            // left_ is 0 both for "0" and for no digits at all; this flag tells them apart.
            if (!size_seen_) return 400;
            if (c == ';') {
                state_ = State::ChunkExtension;
                return 0;
            }
            if (c != '\r') return 400;
            state_ = State::ChunkSizeEnd;
            return 0;
        }
        case State::ChunkExtension:
            if (c == '\r') {
                state_ = State::ChunkSizeEnd;
                return 0;
            }
            // The count starts again with each chunk.
            return is_control(c) || ++extension_bytes_ > 1024 ? 400 : 0;
        case State::ChunkSizeEnd:
            if (c != '\n') return 400;
            // The chunk is charged to the total before its data arrives, so the next size is
            // checked against what remains.
            decoded_ += left_;
            state_ = left_ > 0 ? State::ChunkData : State::LastChunkCr;
            return 0;
        case State::ChunkDataCr:
            if (c != '\r') return 400;
            state_ = State::ChunkDataLf;
            return 0;
        case State::ChunkDataLf:
            if (c != '\n') return 400;
            state_ = State::ChunkSize;
            left_ = 0;
            size_digits_ = extension_bytes_ = 0;
            size_seen_ = false;
            return 0;
        case State::LastChunkCr:  // the library reads no trailer fields
            if (c != '\r') return 400;
            state_ = State::LastChunkLf;
            return 0;
        case State::LastChunkLf:
            if (c != '\n') return 400;
            state_ = State::Done;
            return 0;
        default:
            return 400;
    }
}

}  // namespace velmora::service
