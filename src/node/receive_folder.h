#pragma once
// Where files fetched from a peer device arrive.
#include <filesystem>

namespace zembra::p2p {

// The system temporary folder joined with "zembra_p2p_recv".
std::filesystem::path receive_folder();

}  // namespace zembra::p2p
