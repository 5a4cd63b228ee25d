#pragma once
// Folder membership, the one rule every folder command uses: with every "\" replaced by "/" in both, a
// path lies under an indexed folder when it equals the folder exactly, or begins with the folder (its
// trailing slashes removed) followed by "/". The prefix test ignores the case of the ASCII letters A-Z
// and compares every other character literally ("%" and "_" are ordinary characters).
#include <string>
#include <string_view>

namespace zembra::vault {

bool is_under_folder(std::string_view path, std::string_view folder);

// The same test in SQL, for a column of paths. The fragment takes two bound texts, numbered by the
// caller: `exact_param` = FolderMatch::exact and `prefix_param` = FolderMatch::prefix. It uses only
// replace(), substr(), length() and lower() (which folds ASCII letters only), never LIKE.
//   auto m = vault::folder_match(folder);
//   pool.query_value("SELECT COUNT(*) FROM documents WHERE is_deleted = FALSE AND " +
//                    vault::under_folder_sql("source_path", 1, 2), {m.exact, m.prefix});
struct FolderMatch {
  std::string exact;   // the folder with "/" for "\"
  std::string prefix;  // that, without trailing slashes, followed by "/"
};
FolderMatch folder_match(std::string_view folder);
std::string under_folder_sql(std::string_view column, int exact_param, int prefix_param);

}  // namespace zembra::vault
