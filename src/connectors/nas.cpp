#include "connectors/nas.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "config/sealing.h"
#include "connectors/documents.h"
#include "extractor/extractor.h"
#include "platform/log.h"
#include "records/record.h"
#include "util/utf8.h"

namespace zembra::connector_nas {

namespace {

constexpr std::string_view kLog = "connector_nas";

// The non-empty "/"-separated parts of a path.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty()) parts.emplace_back(part);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
  }
  return parts;
}

// The listing root as a place on the server: the share and the sub-path's parts.
connectors::SmbLocation root_location(const records::NasCredentials& c, std::string_view sub) {
  return {c.host, 0, c.share, split_path(sub)};
}

std::string joined(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The UNC path of an entry below the listing root.
std::string unc_below(const std::string& root, const std::vector<std::string>& relative) {
  return relative.empty() ? root : root + "\\" + joined(relative, '\\');
}

}  // namespace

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

namespace zembra::connector_nas {

std::uint16_t smb_port() {
  if (const char* v = std::getenv("ZEMBRA_SMB_PORT"); v != nullptr && *v != '\0' && std::string_view(v).size() <= 5) {
    unsigned n = 0;
    for (const char* p = v; *p != '\0'; ++p) {
      if (*p < '0' || *p > '9') return 445;
      n = n * 10 + static_cast<unsigned>(*p - '0');
    }
    if (n >= 1 && n <= 65535) return static_cast<std::uint16_t>(n);
  }
  return 445;
}

Result<std::vector<std::string>> list_files(connectors::SmbSession& session, const records::NasCredentials& creds,
                                            std::string_view sub, bool has_threshold, std::int64_t threshold) {
  const std::string root = listing_root(creds, sub);
  std::vector<std::string> out;
  auto walked = session.walk(root_location(creds, sub), [&](const connectors::SmbFile& f) {
    if (!is_listed_name(f.relative.back())) return true;
    if (has_threshold && std::max<std::int64_t>(f.modified, 0) <= threshold) return true;
    out.push_back(joined(f.relative, '/'));
    return true;
  });
  if (!walked)
    return fail(fmt::format("Cannot read directory {}: {}", unc_below(root, walked.error().relative),
                            walked.error().system_text));
  return out;
}

Result<void> sync_nas_connector(const connector_sync::KindContext& ctx, const records::Connector& connector,
                                const std::optional<std::string>& since, const NasWalkOptions& options) {
  if (!connector.credentials_json) return fail("INVALID_CREDENTIALS: no NAS credentials stored");
  auto opened = config::open_credentials_json(connector.credentials_json->text);
  if (!opened) return std::unexpected(opened.error());
  auto creds = parse_credentials(*opened);
  if (!creds) return std::unexpected(creds.error());
  std::optional<std::int64_t> threshold;
  if (since) threshold = connector_sync::rfc3339_unix_seconds(*since);
  const std::string sub = sub_path(connector.root_path);
  const std::string root = listing_root(*creds, sub);

  connectors::emit_sync_start(ctx.events, connector.id);
  connectors::SmbWalkOptions smb;
  smb.credentials = connectors::SmbCredentials{creds->domain.value_or(""), creds->username, creds->password};
  smb.timeout = options.timeout;
  smb.stop_at_unreadable_folder = true;
  smb.links_as_files = true;
  auto session = connectors::SmbSession::open(smb, smb_port());
  if (!session) return fail(fmt::format("Cannot read directory {}: {}", root, session.error().system_text));
  // The share itself first: a refused logon or a missing share is not worth retrying every hour.
  if (auto share = session->check_folder({creds->host, 0, creds->share, {}}); !share) {
    if (share.error().kind == connectors::SmbFailure::AccessDenied) return fail("SMB_AUTH_FAILED");
    if (share.error().kind == connectors::SmbFailure::NotFound) return fail("SMB_SHARE_NOT_FOUND");
    return fail(fmt::format("Cannot read directory {}: {}", listing_root(*creds, ""), share.error().system_text));
  }
  auto files = list_files(*session, *creds, sub, threshold.has_value(), threshold.value_or(0));
  if (!files) return std::unexpected(files.error());
  if (options.after_listing) options.after_listing();

  const connectors::SmbLocation start = root_location(*creds, sub);
  const std::uint64_t total = files->size();
  std::uint64_t indexed = 0;
  for (const std::string& listed : *files) {
    const std::vector<std::string> parts = split_path(listed);
    const std::string title = parts.empty() ? listed : parts.back();
    const std::string extension = utf8::to_lower(title.substr(title.rfind('.') + 1));
    Result<void> done;
    if (auto bytes = session->read(start, parts); !bytes) {
      done = fail(fmt::format("Cannot read {}: {}", unc_below(root, parts), bytes.error().system_text));
    } else {
      done = connectors::upsert_connector_document(
          ctx.pool, ctx.vault, {connector.id, listed, title, read_and_extract(extension, title, *bytes)});
    }
    if (!done) {
      log::warn(kLog, "[nas] Failed to index file {}: {}", listed, done.error().message);
      continue;
    }
    ++indexed;
    connectors::emit_sync_progress(ctx.events, connector.id, indexed, total);
  }
  connectors::emit_sync_complete(ctx.events, connector.id);
  log::info(kLog, "[nas] Sync complete for connector {} — {}/{} files indexed", connector.id, indexed, total);
  return {};
}

}  // namespace zembra::connector_nas
