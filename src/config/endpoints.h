#pragma once
// Base URLs of the two local model servers and of outside services, read from the environment afresh at
// every use.
// A variable that is set and valid UTF-8 is used exactly as set (even empty: no trimming, no check, no
// removal of a trailing "/"); unset or not valid UTF-8 gives the default.
#include <string>

namespace zembra::config {

std::string ollama_host();        // OLLAMA_HOST, else "http://127.0.0.1:11434"
std::string llama_server_url();   // LLAMA_SERVER_URL, else "http://127.0.0.1:8080"
std::string llama_server_host();  // LLAMA_SERVER_HOST, else "http://localhost:8080" (warm-up, rewrite, agent)
// The Google Drive API host (backup uploads go to its "/upload/drive/v3/files").
std::string gdrive_api_url();     // ZEMBRA_GDRIVE_API_URL, else "https://www.googleapis.com"

}  // namespace zembra::config
