#pragma once
// Helpers that the full download and the incremental update share.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/net/http_client.h"

namespace velmora::provisioning {

// server_url() followed by "/api/version/check".
std::string manifest_url();

// One GET of the manifest with `timeout` for connecting and between bytes, the
// whole answer in memory. Throws http::HttpError.
http::Response fetch_manifest_response(std::chrono::milliseconds timeout);

// How often the manifest is asked for while the server cannot be reached.
constexpr int kManifestAttempts = 3;

// Whether the failure means the server could not be reached (and a retry may help).
bool is_unreachable(const http::HttpError& error);

// fetch_manifest_response with timing().version_timeout, tried up to
// kManifestAttempts times while the server cannot be reached, with
// timing().version_retry_pause between; on_retry(attempt) runs before each
// pause. Throws the last http::HttpError.
http::Response fetch_manifest_with_retry(const std::function<void(int attempt)>& on_retry);

// The body as a JSON object. Throws std::runtime_error when it is not JSON or
// not an object.
nlohmann::json parse_manifest(const std::string& body);

// fetch_manifest_response + parse_manifest; the status is not examined.
nlohmann::json fetch_manifest(std::chrono::milliseconds timeout);

// The field's value when the object has it and it is a JSON string.
std::optional<std::string> text_field(const nlohmann::json& object, const std::string& name);

// A version the service may name: a text that a file name can hold (it goes
// into "Velmora-{version}.zip" and, twice, into a patch file's name), that
// "version.txt" and a line of output can hold, and that names no folder: valid
// UTF-8 of at most kMaxVersionBytes bytes, without control or bidirectional
// characters, without < > : " | ? *, and neither "." nor "..".
inline constexpr std::size_t kMaxVersionBytes = 119;  // "delta-{v}-to-{v}.vdelta" within a name's 255 bytes
bool is_presentable_version(const std::string& version);

// Presentable, not empty and holding neither "/" nor "\".
bool is_usable_version(const std::string& version);

// Writes "version.txt" in dir: the version alone, UTF-8, no line break, the
// file replaced atomically, so a failure leaves the earlier file. Returns the file's path. Throws std::runtime_error.
std::filesystem::path write_version_file(const std::filesystem::path& dir, const std::string& version);

// The sha-256 member of a Repr-Digest header value (`sha-256=:BASE64:`), as
// its 32 raw bytes. Absent when the header holds no readable sha-256 value.
std::optional<std::string> repr_digest_sha256(const std::string& header_value);

}  // namespace velmora::provisioning
