// Which local files the UI's open operation may hand to the default handler: a table of admitted and
// refused paths on a real folder tree, and the roots read from a real vault database.
#include "vault/open_rule.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "db/db_fixture.h"
#include "node/receive_folder.h"
#include "support/test_env.h"

namespace zembra::vault {
namespace {

namespace fs = std::filesystem;

// One folder tree serves the whole table: each target goes through admit_local_file with the same
// roots, and the reply must be either the resolved path or a refusal.
TEST(LocalOpenRule, AdmitsOnlyPlainFilesInsideAVaultFolderOrTheReceiveFolder) {
  test::TempDir dir;
  const fs::path vault = dir / "vault";
  const fs::path recv = dir / "recv";
  const fs::path outside = dir / "outside";
  for (const auto& d : {vault / "sub", recv, outside}) fs::create_directories(d);
  test::write_file(vault / "report.pdf", "x");
  test::write_file(vault / "sub" / "notes.md", "x");
  test::write_file(recv / "q3.pdf", "x");
  test::write_file(outside / "secret.txt", "x");
  test::write_file(vault / "run.sh", "#!/bin/sh\n");
  // Adding the bit keeps the read and write permissions, so the file stays readable and differs
  // from a plain one in its execute bit.
  fs::permissions(vault / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
  test::write_file(vault / "tool.bin", "x");
  // Only the execute bit for others is set here: a rule that looked at the owner's bit alone would
  // admit this file.
  fs::permissions(vault / "tool.bin", fs::perms::others_exec, fs::perm_options::add);
  // Neither desktop entry is given an execute bit, so the refusal has to come from the name, and
  // the upper-case twin shows that letter case makes no difference.
  test::write_file(vault / "app.desktop", "[Desktop Entry]\nExec=sh\n");
  test::write_file(vault / "APP.DESKTOP", "[Desktop Entry]\n");
  fs::create_symlink(outside / "secret.txt", vault / "link-out.txt");
  fs::create_symlink(vault / "sub" / "notes.md", vault / "link-in.md");
  // The link's own name looks harmless; the extension has to be judged on the file it resolves to.
  fs::create_symlink(vault / "app.desktop", vault / "launcher.txt");
  // Here the link is a parent folder and the last component is a regular file, so resolving only
  // the last component would miss the escape.
  fs::create_symlink(outside, vault / "dir-out");
  fs::create_symlink(vault / "missing.txt", vault / "dangling.txt");
  fs::create_symlink(vault / "report.pdf", outside / "into-vault.pdf");
  // A sibling whose name starts like the vault folder is not inside it.
  fs::create_directories(dir / "vault2");
  test::write_file(dir / "vault2" / "x.txt", "x");

  // A root that does not exist and a relative one sit among the good roots: they must neither
  // admit anything nor stop the others from matching.
  const std::vector<fs::path> roots = {vault, recv, dir / "no-such-root", fs::path("relative/root")};
  struct Case {
    fs::path target;
    std::optional<fs::path> opened;  // nullopt: refused
  };
  // Expected values are canonical because the caller gets the resolved path, not the one it
  // passed: vault/sub/../report.pdf comes back as vault/report.pdf, and link-in.md as
  // sub/notes.md.
  const std::vector<Case> cases = {
      {vault / "report.pdf", fs::canonical(vault / "report.pdf")},
      {vault / "sub" / "notes.md", fs::canonical(vault / "sub" / "notes.md")},
      {vault / "sub" / ".." / "report.pdf", fs::canonical(vault / "report.pdf")},
      {recv / "q3.pdf", fs::canonical(recv / "q3.pdf")},
      {vault / "link-in.md", fs::canonical(vault / "sub" / "notes.md")},
      {outside / "into-vault.pdf", fs::canonical(vault / "report.pdf")},
      {vault / ".." / "outside" / "secret.txt", std::nullopt},
      {vault / "link-out.txt", std::nullopt},
      {vault / "dir-out" / "secret.txt", std::nullopt},
      {vault / "run.sh", std::nullopt},
      {vault / "tool.bin", std::nullopt},
      {vault / "sub", std::nullopt},
      {vault, std::nullopt},
      {vault / "app.desktop", std::nullopt},
      {vault / "APP.DESKTOP", std::nullopt},
      {vault / "launcher.txt", std::nullopt},
      {vault / "missing.txt", std::nullopt},
      {vault / "dangling.txt", std::nullopt},
      {outside / "secret.txt", std::nullopt},
      {dir / "vault2" / "x.txt", std::nullopt},
      {fs::path("vault/report.pdf"), std::nullopt},
      {fs::path(""), std::nullopt},
      {fs::path("file://" + (vault / "report.pdf").string()), std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = admit_local_file(c.target.string(), roots);
    if (c.opened) {
      ASSERT_TRUE(r) << c.target << ": " << r.error().message;
      EXPECT_EQ(*r, *c.opened) << c.target;
    } else {
      // The message reads *r only when the expectation fails, which is when r holds a path.
      EXPECT_FALSE(r) << c.target << " was admitted as " << *r;
    }
  }
  // With no roots nothing local is admitted.
  EXPECT_FALSE(admit_local_file((vault / "report.pdf").string(), {}));
}

class LocalOpenRoots : public test::DbTest {};

TEST_F(LocalOpenRoots, AreTheRegisteredFoldersAndTheReceiveFolder) {
  db::DbPool pool = open();
  EXPECT_EQ(local_open_roots(pool), (std::vector<fs::path>{p2p::receive_folder()}));
  EXPECT_EQ(p2p::receive_folder(), home_.path() / "run" / "zembra_p2p_recv");
  // Inserted as /b/docs, then /a/notes, but expected below in path order with the receive folder
  // last; the vector comparison checks that order too.
  ASSERT_TRUE(pool.execute("INSERT INTO indexed_folders (path) VALUES (?1), (?2)", {"/b/docs", "/a/notes"}));
  // A document's own folder is no root: only registered folders are.
  ASSERT_TRUE(pool.execute("INSERT INTO documents (source_path, filename, hash_blake3) VALUES ('/c/x.txt', 'x.txt', 'h')"));
  EXPECT_EQ(local_open_roots(pool), (std::vector<fs::path>{"/a/notes", "/b/docs", p2p::receive_folder()}));
}

}  // namespace
}  // namespace zembra::vault
