#pragma once
#include <string>

namespace velmora {

// The service origin: the built-in setting, or VELMORA_SERVER_URL from the
// environment when set and not empty. Read once; one value for the program.
const std::string& server_url();

// Tests point the program at their own service.
void set_server_url(const std::string& origin);

}  // namespace velmora
