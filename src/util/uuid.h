#pragma once
// Random (version 4, RFC 4122 variant) UUIDs in the lower-case 8-4-4-4-12 form.
#include <string>

namespace zembra::util {

std::string uuid_v4();

}  // namespace zembra::util
