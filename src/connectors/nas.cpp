#include "connectors/nas.h"

#include <fmt/format.h>

#include "extractor/extractor.h"
#include "records/record.h"
#include "util/utf8.h"

namespace zembra::connector_nas {

Result<records::NasCredentials> parse_credentials(std::string_view text) {
  auto creds = records::from_json<records::NasCredentials>(text);
  if (!creds) return fail(fmt::format("Invalid NAS credentials JSON: {}", creds.error().message));
  return creds;
}

std::string sub_path(std::string_view root) {
  while (root.starts_with("//")) root.remove_prefix(2);
  const auto slash = root.find('/');
  if (slash == std::string_view::npos) return {};
  root.remove_prefix(slash + 1);
  while (root.starts_with('/')) root.remove_prefix(1);
  return std::string(root);
}

std::string listing_root(const records::NasCredentials& c, std::string_view sub) {
  std::string out = "\\\\" + c.host + "\\" + c.share;
  if (!sub.empty()) {
    out += '\\';
    for (char ch : sub) out += ch == '/' ? '\\' : ch;
  }
  return out;
}

bool is_listed_name(std::string_view name) {
  const std::string lower = utf8::to_lower(name);
  for (std::string_view ext : kListedExtensions)
    if (lower.ends_with(fmt::format(".{}", ext))) return true;
  return false;
}

std::string read_and_extract(std::string_view extension, std::string_view name, std::string_view bytes) {
  if (auto text = extractor::extract_text(extension, bytes)) return std::move(*text);
  std::string decoded = utf8::to_valid_lossy(bytes);
  std::size_t visible = 0;
  utf8::for_each_char(decoded, [&](const utf8::Char& c, std::size_t) {
    const char32_t cp = c.code_point;
    if (!(cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F))) ++visible;
  });
  if (visible > 100) return decoded;
  return fmt::format("[binary file: {}]", name);
}

}  // namespace zembra::connector_nas
