#include "provisioning/account/auth_service.h"

#include <iostream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/fs/home_dir.h"
#include "core/fs/private_file.h"
#include "core/fs/small_file.h"
#include "core/net/http_client.h"
#include "core/os/data_protection.h"
#include "core/text/base64.h"
#include "core/text/error_text.h"
#include "core/text/utf8.h"
#include "provisioning/settings/timing.h"

namespace velmora {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

const char kCannotConnect[] = "无法连接到服务器，请检查网络连接";
const char kTimedOut[] = "服务器响应超时";

// Far more than a token, an account name and a protected password take.
constexpr std::size_t kMaxTokenFile = 64 * 1024;

// A token goes into the Authorization header: no control characters.
bool is_usable_token(const std::string& text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) return false;
    }
    return true;
}

// Far more than an answer or the token file holds. Writing or copying a value
// recurses once per level, so a deeper one (a few hundred kilobytes of "[")
// would overflow the stack instead of being refused.
constexpr int kMaxNesting = 64;

class TooDeep : public std::exception {};

// nlohmann's parse errors quote the text around the fault, which may be a token
// or a password; descriptions here name the position only.
json parse_object(const std::string& text, const char* what) {
    json value;
    try {
        value = json::parse(text, [](int depth, json::parse_event_t event, json&) {
            if (depth >= kMaxNesting &&
                (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start))
                throw TooDeep();
            return true;
        });
    } catch (const json::parse_error& e) {
        if (text.empty()) throw std::runtime_error(std::string(what) + "为空");
        throw std::runtime_error(std::string(what) + "不是有效的JSON (位置 " + std::to_string(e.byte) + ")");
    } catch (const TooDeep&) {
        throw std::runtime_error(std::string(what) + "的嵌套层级过深");
    }
    if (!value.is_object()) throw std::runtime_error(std::string(what) + "不是JSON对象");
    return value;
}

// Texts as they are, other values as their JSON text; null and missing are absent.
std::optional<std::string> text_of(const json& value) {
    if (value.is_null()) return std::nullopt;
    if (value.is_string()) return value.get<std::string>();
    return value.dump();
}

std::optional<std::string> member_text(const json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end()) return std::nullopt;
    return text_of(*it);
}

json member_or_null(const json& object, const char* name) {
    const auto it = object.find(name);
    return it == object.end() ? json(nullptr) : *it;
}

json text_or_null(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// The body members are dumped strictly: text that is not UTF-8 fails the call
// instead of being altered on the way. The description leaves the text out.
std::string dump_body(const json& body) {
    try {
        return body.dump();
    } catch (const json::exception&) {
        throw std::runtime_error("请求内容不是有效的UTF-8文本");
    }
}

http::Response post(const std::string& url, const std::optional<json>& body, const http::Headers& extra,
                    std::chrono::milliseconds timeout) {
    http::Request request;
    request.method = "POST";
    request.url = url;
    request.connect_timeout = timeout;
    request.read_timeout = timeout;
    request.whole_answer_timeout = timing().answer_deadline;
    request.max_body = http::max_json_answer;
    // Redirects only on the origin: the user name and password must not be posted anywhere else.
    request.follow_redirects = true;
    request.same_origin_redirects = true;
    if (body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = dump_body(*body);
    } else {
        request.body = std::string();
    }
    for (const auto& header : extra) request.headers.push_back(header);
    return http::perform(request);
}

// The failure classes in their order: cannot connect, time-out, anything
// else. The detail of the failure goes to the log under `call`; it names
// neither a password nor a token.
std::string failure_message(const std::exception& e, const char* prefix, const char* call) {
    std::cout << call << "请求失败: " << log_text(e) << std::endl;
    if (const auto* http_error = dynamic_cast<const http::HttpError*>(&e)) {
        if (http_error->kind() == http::ErrorKind::CannotConnect) return kCannotConnect;
        if (http_error->kind() == http::ErrorKind::TimedOut) {
            return http_error->head_received() && !http_error->deadline_passed() ? kCannotConnect : kTimedOut;
        }
    }
    return std::string(prefix) + ": " + user_text(e);
}

// An answer that names the outcome: `success_member` on the success status,
// "error" otherwise, each with its default text.
AuthResult answer_result(const http::Response& response, long success_status, const char* success_default,
                         const char* failure_default, json* body_out = nullptr) {
    json body = parse_object(response.body, "服务器响应");
    AuthResult result;
    result.success = response.status == success_status;
    const char* name = result.success ? "message" : "error";
    result.message = member_text(body, name).value_or(result.success ? success_default : failure_default);
    if (body_out) *body_out = std::move(body);
    return result;
}

// Writes the record and then, only once the file is written, the fields.
void save_record(AuthService& service, const json& token, const json& username,
                 const std::optional<std::string>& password) {
    try {
        json record = json::object();
        record["token"] = token;
        record["username"] = username;
        if (password && !password->empty()) {
            try {
                record["password"] = AuthService::_encode_password(*password);
            } catch (const std::exception&) {
                // Saved without the password; the next start asks for it again.
            }
        }
        std::string text;
        try {
            text = record.dump(2, ' ', false);
        } catch (const json::exception&) {
            throw std::runtime_error("内容不是有效的UTF-8文本");
        }
        write_private_file(service.token_file, text);
    } catch (const std::exception& e) {
        std::cout << "保存token失败: " << log_text(e) << std::endl;
        return;
    }
    service.token = text_of(token);
    service.username = text_of(username);
    if (password && !password->empty()) service.password = password;
}
}  // namespace

AuthService::AuthService(const std::string& origin) : server_url(origin) {
    while (!server_url.empty() && server_url.back() == '/') server_url.pop_back();
    token_file = home_directory() / ".velmora" / "token.json";
    fs::create_directories(token_file.parent_path());
    _load_token();
}

AuthResult AuthService::login(const std::string& name, const std::string& pass, bool remember) {
    try {
        json body = json::object();
        body["username"] = name;
        body["password"] = pass;
        const http::Response response = post(server_url + "/api/auth/login", body, {}, timing().auth_timeout);
        json answer;
        AuthResult result = answer_result(response, 200, "登录成功", "登录失败", &answer);
        if (result.success) {
            const json answer_token = member_or_null(answer, "token");
            const json answer_username = member_or_null(answer, "username");
            save_record(*this, answer_token, answer_username,
                        remember ? std::optional<std::string>(pass) : std::nullopt);
            result.token = text_of(answer_token);
            result.username = text_of(answer_username);
        }
        return result;
    } catch (const std::exception& e) {
        return {false, failure_message(e, "登录失败", "登录"), {}, {}};
    }
}

AuthResult AuthService::register_(const std::string& name, const std::string& pass) const {
    try {
        json body = json::object();
        body["username"] = name;
        body["password"] = pass;
        const http::Response response = post(server_url + "/api/auth/register", body, {}, timing().auth_timeout);
        return answer_result(response, 201, "注册成功", "注册失败");
    } catch (const std::exception& e) {
        return {false, failure_message(e, "注册失败", "注册"), {}, {}};
    }
}

AuthResult AuthService::change_password(const std::string& old_password, const std::string& new_password) {
    if (!token || token->empty() || !is_usable_token(*token)) return {false, "请先登录", {}, {}};
    try {
        json body = json::object();
        body["old_password"] = old_password;
        body["new_password"] = new_password;
        const http::Response response = post(server_url + "/api/auth/change-password", body,
                                             {{"Authorization", "Bearer " + *token}}, timing().change_password_timeout);
        return answer_result(response, 200, "密码修改成功", "密码修改失败");
    } catch (const std::exception& e) {
        return {false, failure_message(e, "密码修改失败", "修改密码"), {}, {}};
    }
}

bool AuthService::verify_token() {
    if (!token || token->empty() || !is_usable_token(*token)) return false;
    try {
        const http::Response response = post(server_url + "/api/auth/verify", std::nullopt,
                                             {{"Authorization", "Bearer " + *token}}, timing().auth_timeout);
        return response.status == 200;
    } catch (const std::exception& e) {
        std::cout << "验证token请求失败: " << log_text(e) << std::endl;
        return false;
    }
}

bool AuthService::is_logged_in() { return token && verify_token(); }

void AuthService::logout() { _clear_token(); }

std::map<std::string, std::string> AuthService::get_auth_headers() const {
    if (!token || token->empty() || !is_usable_token(*token)) return {};
    return {{"Authorization", "Bearer " + *token}};
}

void AuthService::_load_token() {
    try {
        // Only a small regular file is read: a link to a device, a FIFO or a
        // huge file in its place is a failed load, not a hang or a flood of memory.
        const std::optional<std::string> text = read_small_file(token_file, kMaxTokenFile);
        if (!text) return;
        // The JSON reader would skip a byte-order mark; the file must not have one.
        if (text->compare(0, 3, "\xEF\xBB\xBF") == 0) throw std::runtime_error("文件以字节顺序标记开头");
        const json record = parse_object(*text, "文件内容");

        std::optional<std::string> loaded_password;
        const auto stored = record.find("password");
        if (stored != record.end() && !stored->is_null()) {
            const std::string encoded = *text_of(*stored);
            if (!encoded.empty()) loaded_password = _decode_password(encoded);
        }
        const std::optional<std::string> loaded_token = member_text(record, "token");
        // It would go into a request header as it is: a line break there is a header of its own.
        const bool unusable = loaded_token.has_value() && !is_usable_token(loaded_token.value());
        if (unusable) std::cout << "忽略保存的token: 含有控制字符" << std::endl;
        token = unusable ? std::nullopt : loaded_token;
        username = member_text(record, "username");
        if (loaded_password) password = std::move(loaded_password);
    } catch (const std::exception& e) {
        std::cout << "加载token失败: " << log_text(e) << std::endl;
    }
}

void AuthService::_save_token(const std::optional<std::string>& new_token,
                              const std::optional<std::string>& new_username,
                              const std::optional<std::string>& new_password) {
    save_record(*this, text_or_null(new_token), text_or_null(new_username), new_password);
}

void AuthService::_clear_token() {
    std::error_code ec;
    fs::remove(token_file, ec);
    if (ec) {
        std::cout << "清除token失败: " << token_file.u8string() << ": " << ec.message() << std::endl;
        return;
    }
    token.reset();
    username.reset();
    password.reset();
}

std::string AuthService::_encode_password(const std::string& plain) {
    return base64::encode(protection::protect(plain));
}

std::string AuthService::_decode_password(const std::string& encoded) {
    if (const auto bytes = base64::decode(encoded)) {
        try {
            std::string plain = protection::unprotect(*bytes);
            if (utf8::is_valid(plain)) return plain;
        } catch (const std::exception&) {
        }
        if (utf8::is_valid(*bytes)) return *bytes;
    }
    return encoded;
}

namespace {
std::unique_ptr<AuthService> _auth_service;
}

AuthService& get_auth_service() {
    if (!_auth_service) _auth_service = std::make_unique<AuthService>();
    return *_auth_service;
}

}  // namespace velmora
