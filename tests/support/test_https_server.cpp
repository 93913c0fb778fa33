/*
 * Runs an HTTPS service on a loopback port inside the test process, with certificates made at
 * first use, and lets handlers shape answers down to stalls, cut bodies and raw bytes. start()
 * launches an acceptor thread, which gives each connection a worker; the worker reads a request,
 * logs it, runs the matching handler and sends the result, until the connection ends. One mutex
 * guards what these threads share, and an atomic flag ends their polling loops. stop() has to join
 * the acceptor before it collects the workers. Two helpers at the end provide addresses that
 * refuse or ignore connections.
 */
#include "test_https_server.h"

// First: OpenSSL undoes the names that the Windows headers define over its own.
#include "test_sockets.h"
#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "core/text/ascii_text.h"

namespace fs = std::filesystem;

namespace velmora::test {
namespace {

std::string origin_for(int port) { return "https://" + service_host() + ":" + std::to_string(port); }

// Ignores case on both sides, because the headers a handler sets keep their spelling while those
// of a request are stored in lower case. The first match wins.
std::optional<std::string> find_header(const Headers& headers, const std::string& name) {
    const std::string wanted = to_lower(name);
    for (const auto& [key, value] : headers)
        if (to_lower(key) == wanted) return value;
    return std::nullopt;
}

[[noreturn]] void openssl_fail(const std::string& what) {
    char text[256] = {0};
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    throw std::runtime_error("test certificates: " + what + ": " + text);
}

// ---- certificates ----------------------------------------------------------

struct Identity {
    // Copies of an Identity share the same key and certificate; those in certificates() are kept
    // for the whole process, and every server started in it uses them.
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
};

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context tells OpenSSL where to take derived values from: "hash" uses the subject's
    // public key, "keyid" the issuer's key identifier. Both must be in place before the extension
    // is made.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) openssl_fail("extension");
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stored a copy, so this one is still ours.
    X509_EXTENSION_free(ext);
}

// Wine's certificate chain check rejects an ECDSA signature whose r or s is
// shorter than the curve's 32 bytes (one signature in about 128), as if the
// signature were wrong: all TLS requests of that test process then failed.
bool has_full_length_signature(const X509* cert) {
    const ASN1_BIT_STRING* signature = nullptr;
    X509_get0_signature(&signature, nullptr, cert);
    // d2i_ECDSA_SIG moves the pointer it is given, hence a separate variable rather than the
    // signature's own data pointer.
    const unsigned char* der = signature->data;
    ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &der, signature->length);
    if (!parsed) return false;
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(parsed, &r, &s);
    // BN_num_bytes leaves out leading zero bytes: a value whose top byte is 0 counts as 31 and
    // fails the test. r and s belong to parsed and are gone once it is freed.
    const bool full = BN_num_bytes(r) == 32 && BN_num_bytes(s) == 32;
    ECDSA_SIG_free(parsed);
    return full;
}

// Makes a P-256 key and a certificate for it. Without an issuer the result is a CA that signs
// itself; with one it is a server certificate signed by the issuer's key. An issuer must be
// complete, as its name and key identifier are copied from its certificate.
Identity make_identity(const char* common_name, const Identity* issuer, long serial) {
    Identity id;
    id.key = EVP_EC_gen("P-256");
    if (!id.key) openssl_fail("key");
    id.cert = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, the one that allows extensions.
    X509_set_version(id.cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(id.cert), serial);
    // Starts an hour in the past, so that a clock somewhat behind still finds the certificate
    // valid; it ends 30 days from now.
    X509_gmtime_adj(X509_getm_notBefore(id.cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(id.cert), 30L * 24 * 3600);
    X509_set_pubkey(id.cert, id.key);
    X509_NAME* name = X509_get_subject_name(id.cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Velmora Tests"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                               0);
    X509* issuer_cert = issuer ? issuer->cert : id.cert;
    // Needs the subject name filled in above: a CA is its own issuer and copies the name from
    // itself.
    X509_set_issuer_name(id.cert, X509_get_subject_name(issuer_cert));
    add_extension(id.cert, issuer_cert, NID_subject_key_identifier, "hash");
    if (issuer) {
        add_extension(id.cert, issuer_cert, NID_authority_key_identifier, "keyid:always");
        add_extension(id.cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(id.cert, issuer_cert, NID_key_usage, "critical,digitalSignature");
        add_extension(id.cert, issuer_cert, NID_ext_key_usage, "serverAuth");
        // Clients check the host against these names, so both the address and "localhost" work in
        // a URL.
        add_extension(id.cert, issuer_cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    } else {
        add_extension(id.cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(id.cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    // Signing comes last because the signature covers every field and extension above. ECDSA uses
    // a new random number each time, so another pass gives another signature, and the loop soon
    // finds one of full length.
    do {
        if (!X509_sign(id.cert, issuer ? issuer->key : id.key, EVP_sha256())) openssl_fail("sign");
    } while (!has_full_length_signature(id.cert));
    return id;
}

void write_pem(const fs::path& path, X509* cert) {
    // Through memory: a FILE* handed to OpenSSL is not portable to Windows.
    BIO* memory = BIO_new(BIO_s_mem());
    if (!memory || PEM_write_bio_X509(memory, cert) != 1) openssl_fail("PEM");
    char* data = nullptr;
    const long size = BIO_get_mem_data(memory, &data);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // data points into the BIO's own memory, so it has to be written before BIO_free.
    out.write(data, size);
    BIO_free(memory);
    if (!out) throw std::runtime_error("test certificates: cannot write " + path.u8string());
}

struct Certificates {
    TempDir folder;
    Identity ca, leaf, other_ca, other_leaf;
    fs::path ca_file, other_ca_file;

    // Each CA is made before the leaf it signs. The two leaves carry the same names, so a client
    // can tell them apart only by the CA behind them: trusting ca.pem accepts leaf and rejects
    // other_leaf.
    Certificates() {
        ca = make_identity("Velmora Test CA", nullptr, 1);
        leaf = make_identity("127.0.0.1", &ca, 2);
        other_ca = make_identity("Unknown Test CA", nullptr, 3);
        other_leaf = make_identity("127.0.0.1", &other_ca, 4);
        ca_file = folder / "ca.pem";
        other_ca_file = folder / "unknown-ca.pem";
        write_pem(ca_file, ca.cert);
        write_pem(other_ca_file, other_ca.cert);
    }
};

Certificates& certificates() {
    // Built once, by whichever thread asks first, while others wait. The PEM files stay in their
    // folder until the statics are destroyed at exit, so their paths hold for the whole run.
    static Certificates certs;
    return certs;
}

const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 409:
            return "Conflict";
        case 416:
            return "Range Not Satisfiable";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            // A status not listed still gets a well-formed status line, since clients go by the
            // number.
            return "Status";
    }
}

}  // namespace

// ---- request and response ---------------------------------------------------

std::optional<std::string> TestRequest::header(const std::string& name) const { return find_header(headers, name); }

// Replaces the value of a header that is already there, whatever its case, and keeps the name as
// first spelled; otherwise appends. Calling json() after text() therefore leaves one Content-Type.
void TestResponse::set_header(const std::string& name, const std::string& value) {
    const std::string wanted = to_lower(name);
    for (auto& [key, existing] : headers) {
        if (to_lower(key) == wanted) {
            existing = value;
            return;
        }
    }
    headers.emplace_back(name, value);
}

void TestResponse::json(const std::string& text, int status_code) {
    status = status_code;
    set_header("Content-Type", "application/json");
    body = text;
}

void TestResponse::text(const std::string& text, int status_code) {
    status = status_code;
    set_header("Content-Type", "text/plain; charset=utf-8");
    body = text;
}

void TestResponse::redirect(const std::string& location, int status_code) {
    status = status_code;
    set_header("Location", location);
}

void TestResponse::bytes(const TestRequest& request, const std::string& data, bool honour_range) {
    set_header("Content-Type", "application/octet-stream");
    const auto range = request.header("range");
    if (honour_range && range && range->rfind("bytes=", 0) == 0) {
        const std::string spec = range->substr(6);
        const auto dash = spec.find('-');
        if (dash != std::string::npos && dash > 0 && spec.find(',') == std::string::npos) {
            const std::size_t start = std::stoull(spec.substr(0, dash));
            std::size_t end = data.empty() ? 0 : data.size() - 1;
            // The end is inclusive and capped at the last byte; without a number after the dash it
            // stays there.
            if (dash + 1 < spec.size()) end = std::min<std::size_t>(end, std::stoull(spec.substr(dash + 1)));
            // For empty data this holds for every start, so a range request then gets 416.
            if (start >= data.size()) {
                status = 416;
                set_header("Content-Range", "bytes */" + std::to_string(data.size()));
                body.clear();
                return;
            }
            status = 206;
            set_header("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
                                            std::to_string(data.size()));
            body = data.substr(start, end - start + 1);
            return;
        }
    }
    status = 200;
    body = data;
}

// Only records the wish; respond() sends the first n body bytes, waits, and then goes on with the
// rest.
void TestResponse::stall_after(std::size_t n, std::chrono::milliseconds duration) {
    stall_after_bytes = n;
    stall_duration = duration;
}

// Zero counts as set: the head goes out and the connection is cut before any body byte.
void TestResponse::drop_after(std::size_t n) { drop_after_bytes = n; }

void TestResponse::drip(std::chrono::milliseconds every) { drip_every = every; }

// ---- the service --------------------------------------------------------------

struct TestHttpsServer::Impl {
    Options options;
    SSL_CTX* ctx = nullptr;
    int listener = -1;
    int port = 0;
    std::thread acceptor;
    // Atomic, because the polling loops read it without the mutex; stop() still sets it under the
    // mutex for the sake of pause().
    std::atomic<bool> stopping{false};
    bool started = false;

    // Guards routes, fallback, log, workers, open_sockets and accepted. It is not held while a
    // handler runs or while an answer is sent.
    mutable std::mutex mutex;
    std::condition_variable stop_signal;
    struct Route {
        std::string method, path;
        Handler handler;
    };
    std::vector<Route> routes;
    Handler fallback;
    std::vector<TestRequest> log;
    std::vector<std::thread> workers;
    // Sockets whose workers have not closed them yet; stop() shuts these down to wake their
    // workers.
    std::vector<int> open_sockets;
    std::size_t accepted = 0;

    ~Impl() {
        // By now ~TestHttpsServer has called stop(), so no worker still uses the context.
        if (ctx) SSL_CTX_free(ctx);
    }

    // Waits for duration unless the service stops first; false when stopping.
    bool pause(std::chrono::milliseconds duration) {
        std::unique_lock<std::mutex> lock(mutex);
        // wait_for returns the predicate's value: true once stopping, false when the full time has
        // passed. The mutex is released during the wait, so a stalled answer holds up no other
        // connection.
        return !stop_signal.wait_for(lock, duration, [this] { return stopping.load(); });
    }

    void accept_loop() {
        while (!stopping) {
            pollfd p = poll_entry(listener, POLLIN);
            // The 50 ms limit brings the loop back to check stopping even when no client connects.
            // Errors and timeouts are treated alike.
            if (poll_sockets(&p, 1, 50) <= 0) continue;
            const int fd = static_cast<int>(::accept(listener, nullptr, nullptr));
            if (fd < 0) continue;
            std::lock_guard<std::mutex> lock(mutex);
            // Checked again under the lock: a connection that arrives once stop() has begun is
            // closed instead of getting a worker.
            if (stopping) {
                close_socket(fd);
                break;
            }
            open_sockets.push_back(fd);
            ++accepted;
            workers.emplace_back([this, fd] { serve_connection(fd); });
        }
    }

    void forget_socket(int fd) {
        std::lock_guard<std::mutex> lock(mutex);
        // Removing and closing happen under one lock. Otherwise stop() could shut down a number
        // that the system had already given to another socket.
        open_sockets.erase(std::remove(open_sockets.begin(), open_sockets.end(), fd), open_sockets.end());
        close_socket(fd);
    }

    static bool write_all(SSL* ssl, const char* data, std::size_t size) {
        while (size > 0) {
            // The cap of 1 MiB keeps the size within an int; the loop sends the rest.
            const int n = SSL_write(ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    // A client may keep an idle connection open for its next request; waiting
    // here rather than in SSL_read lets stop() end the connection on every
    // platform (Windows' shutdown() does not wake a blocked recv).
    bool wait_readable(SSL* ssl) const {
        const int fd = SSL_get_fd(ssl);
        // Bytes that OpenSSL has already decrypted do not show up in a poll of the socket, so they
        // are asked for first.
        while (SSL_pending(ssl) == 0) {
            if (stopping) return false;
            pollfd p = poll_entry(fd, POLLIN);
            const int ready = poll_sockets(&p, 1, 50);
            // A closed connection also counts as readable; the SSL_read that follows then reports
            // its end.
            if (ready > 0) return true;
            if (ready < 0) return false;
        }
        return true;
    }

    bool read_more(SSL* ssl, std::string& buffer) const {
        if (!wait_readable(ssl)) return false;
        char chunk[16384];
        const int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    // Reads one request; false at the end of the connection.
    bool read_request(SSL* ssl, std::string& buffer, TestRequest& request) const {
        // buffer belongs to the connection, not the request: a read may bring in part of the body
        // or the next request along with the head, and what is left over serves the next call.
        std::size_t end;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
            if (!read_more(ssl, buffer)) return false;
        const std::string head = buffer.substr(0, end);
        buffer.erase(0, end + 4);

        std::size_t line_end = head.find("\r\n");
        const std::string request_line = head.substr(0, line_end);
        const auto first_space = request_line.find(' ');
        // Without any space, first_space is npos and the + 1 wraps to 0, so this search merely
        // starts over; the check below turns the request away.
        const auto second_space = request_line.find(' ', first_space + 1);
        if (first_space == std::string::npos || second_space == std::string::npos) return false;
        request.method = request_line.substr(0, first_space);
        // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
        // from 4, "/a?b=1"; the path becomes "/a" and the query "b=1".
        request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
        const auto question = request.target.find('?');
        request.path = request.target.substr(0, question);
        request.query = question == std::string::npos ? "" : request.target.substr(question + 1);
        // line_end is the line break before the next header, or npos after the last one, which
        // also covers a head with no headers at all.
        while (line_end != std::string::npos) {
            const std::size_t start = line_end + 2;
            line_end = head.find("\r\n", start);
            const std::string line =
                head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            // Lower-case names make the log uniform; values lose only the space around them.
            request.headers.emplace_back(to_lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
        }
        std::size_t length = 0;
        // Only Content-Length tells how long the body is; without it the body is empty.
        if (auto value = request.header("content-length")) length = std::stoull(*value);
        while (buffer.size() < length)
            if (!read_more(ssl, buffer)) return false;
        request.body = buffer.substr(0, length);
        buffer.erase(0, length);
        return true;
    }

    // Logs the request, then picks the first route added that fits, with "*" for any method, or
    // else the fallback. The path is compared without the query. With no handler at all the answer
    // is a 404.
    TestResponse answer(const TestRequest& request) {
        Handler handler;
        {
            std::lock_guard<std::mutex> lock(mutex);
            log.push_back(request);
            for (const auto& route : routes) {
                if ((route.method == "*" || route.method == request.method) && route.path == request.path) {
                    // Copied, so that it can run after the lock is released: a handler may then
                    // call requests() or on() on the same server without a deadlock, and a slow
                    // one does not block other connections.
                    handler = route.handler;
                    break;
                }
            }
            if (!handler) handler = fallback;
        }
        TestResponse response;
        if (!handler) {
            response.text("not found", 404);
            return response;
        }
        try {
            handler(request, response);
        } catch (const std::exception& e) {
            // Starts afresh, so nothing that the handler set before it threw, such as a stall or a
            // header, reaches the client.
            response = TestResponse{};
            response.text(std::string("handler failed: ") + e.what(), 500);
        }
        return response;
    }

    // Sends body bytes [from, to), framed as one chunk when chunked.
    static bool send_body(SSL* ssl, const TestResponse& w, std::size_t from, std::size_t to) {
        // An empty piece must send nothing: a chunk of size 0 would mark the end of a chunked
        // body.
        if (from >= to) return true;
        if (w.chunked) {
            char size_line[32];
            // Chunk sizes are hexadecimal: 26 bytes are announced as "1a".
            std::snprintf(size_line, sizeof size_line, "%zx\r\n", to - from);
            if (!write_all(ssl, size_line, std::strlen(size_line))) return false;
        }
        if (!write_all(ssl, w.body.data() + from, to - from)) return false;
        return !w.chunked || write_all(ssl, "\r\n", 2);
    }

    // KeepOpen waits for another request, Close ends the TLS session in order, and Cut drops the
    // connection without that farewell, as a network failure would.
    enum class Outcome { KeepOpen, Close, Cut };

    Outcome respond(SSL* ssl, const TestRequest& request, const TestResponse& w) {
        if (w.stall_before_head.count() > 0 && !pause(w.stall_before_head)) return Outcome::Cut;
        // Raw bytes replace the whole answer, head included; status, headers and body are ignored.
        if (w.raw) {
            if (!write_all(ssl, w.raw->data(), w.raw->size())) return Outcome::Cut;
            if (w.stall_after_raw.count() > 0 && !pause(w.stall_after_raw)) return Outcome::Cut;
            return Outcome::Close;
        }
        // HTTP allows no body in these answers, so sending one would be taken for the start of the
        // next answer on the connection.
        const bool no_body =
            request.method == "HEAD" || w.status == 204 || w.status == 304 || (w.status >= 100 && w.status < 200);
        bool close = w.close || to_lower(request.header("connection").value_or("")) == "close";
        std::string head = "HTTP/1.1 " + std::to_string(w.status) + " " + reason(w.status) + "\r\n";
        for (const auto& [name, value] : w.headers) head += name + ": " + value + "\r\n";
        const bool has_length = find_header(w.headers, "content-length").has_value();
        if (w.chunked) {
            head += "Transfer-Encoding: chunked\r\n";
        } else if (!w.omit_content_length && !has_length && w.status != 204 && w.status != 304) {
            // content_length may announce a size other than the body's, for tests of truncated
            // downloads.
            head += "Content-Length: " + std::to_string(w.content_length.value_or(w.body.size())) + "\r\n";
        } else if (w.omit_content_length && !no_body) {
            close = true;  // the body ends where the connection does
        }
        if (close) head += "Connection: close\r\n";
        head += "\r\n";
        if (!write_all(ssl, head.data(), head.size())) return Outcome::Cut;
        if (no_body) return close ? Outcome::Close : Outcome::KeepOpen;

        const std::size_t size = w.body.size();
        std::size_t sent = 0;
        if (w.stall_after_bytes) {
            const std::size_t n = std::min(*w.stall_after_bytes, size);
            if (!send_body(ssl, w, 0, n)) return Outcome::Cut;
            sent = n;
            if (!pause(w.stall_duration)) return Outcome::Cut;
        }
        // Goes on where the stall left off, one byte at a time; when chunked, each byte is a chunk
        // of its own.
        for (; w.drip_every.count() > 0 && sent < size; ++sent)
            if (!send_body(ssl, w, sent, sent + 1) || !pause(w.drip_every)) return Outcome::Cut;
        if (w.drop_after_bytes) {
            // Cannot go back behind what is already out: with a body of 10 bytes, 6 sent before a
            // stall and a drop after 4, n is 6 and nothing more is sent. After a drip the whole
            // body is out already.
            const std::size_t n = std::max(sent, std::min(*w.drop_after_bytes, size));
            send_body(ssl, w, sent, n);
            return Outcome::Cut;
        }
        if (!send_body(ssl, w, sent, size)) return Outcome::Cut;
        // The empty chunk that ends the body. The paths that cut the connection skip it, which is
        // how a client notices that a chunked body is incomplete.
        if (w.chunked && !write_all(ssl, "0\r\n\r\n", 5)) return Outcome::Cut;
        // A short body (announced length above the body) ends with the connection.
        if (w.content_length && *w.content_length > size) return Outcome::Close;
        return close ? Outcome::Close : Outcome::KeepOpen;
    }

    void serve_connection(int fd) {
        // SSL_set_fd does not hand over the socket, so SSL_free leaves it open and forget_socket()
        // closes it at the end.
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        Outcome outcome = Outcome::Cut;
        // When the handshake fails, no request is logged, although the connection has been counted
        // already.
        if (SSL_accept(ssl) == 1) {
            std::string buffer;
            while (!stopping) {
                TestRequest request;
                if (!read_request(ssl, buffer, request)) {
                    outcome = Outcome::Close;
                    break;
                }
                outcome = respond(ssl, request, answer(request));
                if (outcome != Outcome::KeepOpen) break;
            }
        }
        // Sends the TLS close message, by which the client tells a finished answer of unknown
        // length from a cut one.
        if (outcome == Outcome::Close) SSL_shutdown(ssl);
        SSL_free(ssl);
        forget_socket(fd);
    }
};

TestHttpsServer::TestHttpsServer() : TestHttpsServer(Options{}) {}

TestHttpsServer::TestHttpsServer(Options options) : impl_(std::make_unique<Impl>()) { impl_->options = options; }

TestHttpsServer::~TestHttpsServer() { stop(); }

// May also be called while the server runs. Of two routes that fit a request the earlier wins, so
// adding one again does not replace it.
void TestHttpsServer::on(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->routes.push_back({method, path, std::move(handler)});
}

void TestHttpsServer::on_any(Handler handler) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->fallback = std::move(handler);
}

void TestHttpsServer::start() {
    if (impl_->started) return;
    Certificates& certs = certificates();
    const Identity& id = impl_->options.untrusted ? certs.other_leaf : certs.leaf;
    impl_->ctx = SSL_CTX_new(TLS_server_method());
    if (!impl_->ctx) openssl_fail("context");
    if (SSL_CTX_use_certificate(impl_->ctx, id.cert) != 1 || SSL_CTX_use_PrivateKey(impl_->ctx, id.key) != 1)
        openssl_fail("server identity");
    // Lets SSL_read carry on past TLS records without application data instead of failing, which
    // read_more() would take for the end of the connection.
    SSL_CTX_set_mode(impl_->ctx, SSL_MODE_AUTO_RETRY);

    impl_->listener = open_socket();
    if (impl_->listener < 0) throw std::runtime_error("test service: socket failed");
    int yes = 1;
    ::setsockopt(impl_->listener, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free one, so tests can run side by side; getsockname below
    // tells which it is.
    address.sin_port = 0;
    if (::bind(impl_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(impl_->listener, 64) != 0)
        throw std::runtime_error("test service: cannot listen on 127.0.0.1");
    socklen_t length = sizeof address;
    ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&address), &length);
    impl_->port = ntohs(address.sin_port);
    impl_->started = true;
    impl_->acceptor = std::thread([impl = impl_.get()] {
#ifndef _WIN32
        // A client that goes away mid-answer must fail a write, not end the test.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
#endif
        // Workers are started from this thread and inherit its signal mask, so the block above
        // covers their writes too.
        impl->accept_loop();
    });
}

void TestHttpsServer::stop() {
    if (!impl_->started) return;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        // Set under the mutex so that a pause() cannot check the flag, miss the notification and
        // then sleep its full time.
        impl_->stopping = true;
    }
    impl_->stop_signal.notify_all();
    // After this no new worker can appear, so the swap below gets them all.
    if (impl_->acceptor.joinable()) impl_->acceptor.join();
    close_socket(impl_->listener);
    impl_->listener = -1;
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        // Ends reads and writes that are under way. The worker itself does the closing, in
        // forget_socket().
        for (int fd : impl_->open_sockets) shutdown_socket(fd);
        workers.swap(impl_->workers);
    }
    // Joined without the mutex, since each worker needs it in forget_socket() before it can
    // finish.
    for (auto& worker : workers) worker.join();
    impl_->started = false;
}

int TestHttpsServer::port() const { return impl_->port; }

std::string TestHttpsServer::origin() const { return origin_for(impl_->port); }

std::string TestHttpsServer::url(const std::string& path) const { return origin() + path; }

// Returns a copy, as workers may still be adding to the log.
std::vector<TestRequest> TestHttpsServer::requests() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->log;
}

std::vector<TestRequest> TestHttpsServer::requests_for(const std::string& path) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::vector<TestRequest> matching;
    for (const auto& request : impl_->log)
        if (request.path == path) matching.push_back(request);
    return matching;
}

// Counts accepted connections, those with a failed handshake included, so a test can compare it
// with the number of requests to see whether connections were reused. clear_requests() does not
// reset it.
std::size_t TestHttpsServer::connections() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->accepted;
}

void TestHttpsServer::clear_requests() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->log.clear();
}

// ---- helpers ------------------------------------------------------------------

fs::path test_ca_file() { return certificates().ca_file; }

fs::path untrusted_ca_file() { return certificates().other_ca_file; }

// OpenSSL's default verify paths read this variable, so it must be set before a client using them
// loads its certificates.
TrustTestCa::TrustTestCa() : env_("SSL_CERT_FILE", test_ca_file().u8string()) {}

// Binds to a port of the system's choice, notes its number and closes the socket without ever
// listening, so a connection there is refused. Nothing reserves the number afterwards.
int closed_port() {
    const int fd = open_socket();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close_socket(fd);
    return ntohs(address.sin_port);
}

// Gives an address where connecting hangs instead of failing: it listens with the smallest
// backlog, accepts nothing, and fills the queue with connections of its own.
BlackholeListener::BlackholeListener() {
    listener_ = open_socket();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 0) != 0)
        throw std::runtime_error("blackhole listener: cannot listen");
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Fill the accept queue until a connection no longer completes; from then
    // on the kernel drops new SYNs for this port.
    for (int i = 0; i < 16; ++i) {
        const int fd = open_socket(true);
        // Kept open until the destructor, so that the places taken in the queue stay taken.
        fillers_.push_back(fd);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) continue;
        if (!connect_in_progress()) throw std::runtime_error("blackhole listener: cannot fill the queue");
        pollfd p = poll_entry(fd, POLLOUT);
        if (poll_sockets(&p, 1, 300) == 0) return;  // this SYN went unanswered: the queue is full
        // The socket became ready within 300 ms, which means either connected or failed; SO_ERROR
        // tells which. Zero means that the queue still had room, so another filler follows.
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size);
        if (error != 0) throw std::runtime_error("blackhole listener: filler refused");
    }
    throw std::runtime_error("blackhole listener: the accept queue never filled");
}

BlackholeListener::~BlackholeListener() {
    for (int fd : fillers_) close_socket(fd);
    if (listener_ >= 0) close_socket(listener_);
}

std::string BlackholeListener::origin() const { return origin_for(port_); }

}  // namespace velmora::test
