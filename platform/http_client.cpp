/*
 * Both request functions throw HttpError of kind Other without reading the request or calling a
 * callback; header lookups find nothing, and path segments come back unchanged.
 */
#include "platform/http_client.h"

namespace velmora::http {
std::optional<std::string> Response::header(const std::string&) const { return std::nullopt; }
Response perform(const Request&) { throw HttpError(ErrorKind::Other, false, "not implemented"); }
Response perform_streamed(const Request&, const std::function<void(const Response&)>&,
                          const std::function<void(const char*, std::size_t)>&, std::size_t) {
    throw HttpError(ErrorKind::Other, false, "not implemented");
}
std::string encode_path_segment(const std::string& text) { return text; }
}  // namespace velmora::http
