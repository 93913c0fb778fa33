/*
 * Answers the account calls with fixed results and contacts no server. Login, registration and
 * password change return a failure with a message, the token check and the login check answer
 * false, and the header map is empty. The origin given to the constructor is the one value stored
 * here.
 */
#include "services/auth_service.h"

namespace velmora {
AuthService::AuthService(const std::string& origin) : server_url(origin) {}
AuthResult AuthService::login(const std::string&, const std::string&, bool) { return {false, "登录失败", {}, {}}; }
AuthResult AuthService::register_(const std::string&, const std::string&) { return {false, "注册失败", {}, {}}; }
AuthResult AuthService::change_password(const std::string&, const std::string&) { return {false, "请先登录", {}, {}}; }
bool AuthService::verify_token() { return false; }
bool AuthService::is_logged_in() { return false; }
void AuthService::logout() {}
std::map<std::string, std::string> AuthService::get_auth_headers() const { return {}; }
void AuthService::_load_token() {}
void AuthService::_save_token(const std::optional<std::string>&, const std::optional<std::string>&,
                              const std::optional<std::string>&) {}
void AuthService::_clear_token() {}
std::string AuthService::_encode_password(const std::string& p) { return p; }
std::string AuthService::_decode_password(const std::string& e) { return e; }
// The instance is built on the first call, and later calls get the same one.
AuthService& get_auth_service() {
    static AuthService service;
    return service;
}
}  // namespace velmora
