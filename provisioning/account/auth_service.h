#pragma once
// Client of the service's account endpoints and keeper of the saved login.
// Used on the GUI thread only.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "provisioning/settings/server_url.h"

namespace velmora {

struct AuthResult {
    bool success = false;
    std::string message;
    std::optional<std::string> token;
    std::optional<std::string> username;
};

class AuthService {
public:
    explicit AuthService(const std::string& origin = velmora::server_url());

    AuthResult login(const std::string& username, const std::string& password, bool remember = false);
    // `register` is a C++ keyword.
    AuthResult register_(const std::string& username, const std::string& password) const;
    AuthResult change_password(const std::string& old_password, const std::string& new_password);
    bool verify_token();
    bool is_logged_in();
    void logout();
    std::map<std::string, std::string> get_auth_headers() const;

    std::string server_url;
    std::optional<std::string> token;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::filesystem::path token_file;

    void _load_token();
    void _save_token(const std::optional<std::string>& token, const std::optional<std::string>& username,
                     const std::optional<std::string>& password = std::nullopt);
    void _clear_token();
    static std::string _encode_password(const std::string& plain);
    static std::string _decode_password(const std::string& encoded);
};

// The program's one instance, made on first use with the default origin.
AuthService& get_auth_service();

}  // namespace velmora
