// The saved login, ~/.velmora/token.json, as the launcher reads it at start;
// what it read must come back the same once saved again.
#include <filesystem>
#include <string_view>

#include "fuzz_support.h"
#include "provisioning/account/auth_service.h"

namespace {
// Never called: the account calls are not made here.
constexpr const char* kOrigin = "https://127.0.0.1:1";
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velmora::fuzz::prepare();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path file = velmora::fuzz::scratch() / "home" / ".velmora" / "token.json";
    std::filesystem::create_directories(file.parent_path());
    velmora::fuzz::write_file(file, std::string_view(reinterpret_cast<const char*>(data), size));
    velmora::AuthService service(kOrigin);
    VELMORA_FUZZ_EXPECT(service.token_file == file);
    service.get_auth_headers();
    if (!service.token && !service.username) return 0;

    service._save_token(service.token, service.username, service.password);
    const velmora::AuthService again(kOrigin);
    VELMORA_FUZZ_EXPECT(again.token == service.token && again.username == service.username &&
                        again.password == service.password);
    return 0;
}
