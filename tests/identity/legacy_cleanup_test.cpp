/*
 * Checks that the cleanup deletes the temporary and legacy files it is meant to and nothing else.
 * Each test builds a small tree in a fresh folder, runs one of the cleanup functions and looks at
 * both what is gone and what is left. Links are refused or passed over and never followed, which
 * the tests prove with a folder outside the tree that must stay intact. One failure does not stop
 * the remaining places from being cleaned, and the messages are joined with "; " in the order they
 * arose.
 */
#include "identity/legacy_cleanup.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "support/master_key.h"
#include "util/private_temp.h"

namespace corvale::legacy_cleanup {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders too, so a test can name a deep path directly. The stream is a
// temporary, so the file is written and closed when the statement ends.
void touch(const fs::path& p, std::string_view text = "data") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Gives each test its own tree, with the application data, the system's temporary folder and the
// outside folder side by side under one root. The root must stay the first member, because the
// other paths are built from it and members are initialised in the order of declaration.
class CleanupTest : public ::testing::Test {
 protected:
  testing::TempDir root;
  fs::path data = root.path() / "com.corvale.app";
  fs::path temp = root.path() / "tmp";
  fs::path outside = root.path() / "outside";  // what links point at; must survive

  void SetUp() override {
    // Only temp and outside are made here. The data folder is left missing on purpose, as the
    // first test relies on that.
    fs::create_directories(temp);
    touch(outside / "precious.txt", "keep");
  }
  fs::path user(const std::string& id) { return data / "users" / id; }
  // Reads the file anew each time. A deleted file leaves the string empty, so removal is noticed
  // as well as a change of content.
  bool outside_intact() {
    std::ifstream in(outside / "precious.txt");
    std::string s;
    in >> s;
    return s == "keep";
  }
};

TEST_F(CleanupTest, NothingToDoSucceeds) {
  // Missing folders count as already clean, so a first start without any data gives no error.
  EXPECT_TRUE(cleanup_process_temp(temp));
  EXPECT_TRUE(cleanup_all_temp(data, temp));
  EXPECT_TRUE(cleanup_user_temp(data, "alice"));
  EXPECT_TRUE(delete_legacy_data(data, "alice"));
  EXPECT_FALSE(fs::exists(data));  // nothing was created either
}

// The run folder of a program that no longer runs (its lock gone with it) is swept with its speech
// windows; a running program's folder, and anything that is not a run folder, stays.
TEST_F(CleanupTest, SweepsRunFoldersWhoseProgramIsGone) {
  auto gone = util::private_temp::RunFolder::make(temp);
  ASSERT_TRUE(gone) << gone.error().message;
  // The path is copied now because the folder object is moved away and destroyed further down,
  // while the path is still needed.
  const fs::path stale = gone->path();
  EXPECT_EQ(stale.parent_path(), temp / fmt::format("corvale-{}", ::getuid()));
  // The folder belongs to one user and is closed to all others: owner_all is mode 0700.
  EXPECT_EQ(fs::status(stale.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  touch(stale / "corvale_transcription_s1_0.raw");
  touch(stale / "corvale_transcription_s1_0.job.json");
  touch(stale / "corvale_chunks_1" / "chunk_0000.raw");
  { auto released = std::move(*gone); }  // as a SIGKILL would: the lock goes, the files stay

  // This object lives until the end of the test and holds its lock during the sweep, which marks
  // its folder as in use.
  auto running = util::private_temp::RunFolder::make(temp);
  ASSERT_TRUE(running);
  touch(running->path() / "corvale_transcription_s2_0.raw");
  touch(stale.parent_path() / "notes.txt");
  // The link carries the name of a run folder, so only a check of what it really is can keep the
  // sweep from entering the outside folder.
  fs::create_directory_symlink(outside, stale.parent_path() / "corvale_run_linked");

  auto swept = cleanup_process_temp(temp);
  EXPECT_FALSE(swept);  // the link is refused by name, and the rest goes on
  EXPECT_EQ(swept.error().message,
            "Refusing unsafe directory: " + (stale.parent_path() / "corvale_run_linked").string());
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(running->path() / "corvale_transcription_s2_0.raw"));
  EXPECT_TRUE(fs::exists(stale.parent_path() / "notes.txt"));
  EXPECT_TRUE(outside_intact());
}

TEST_F(CleanupTest, APrivateFolderThatIsALinkOrTooOpenIsNotUsedAsIs) {
  // This is the per-user folder inside temp, where RunFolder puts its run folders, and not the
  // fixture's root.
  const fs::path root = temp / fmt::format("corvale-{}", ::getuid());
  // The link is planted before the first use, as if someone else had taken the name in a shared
  // temporary folder.
  fs::create_directory_symlink(outside, root);
  auto linked = util::private_temp::RunFolder::make(temp);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message,
            "The private temporary folder " + root.string() + " cannot be used: it is not a folder");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);  // nothing made there
  // Removes the link itself, not the folder it points at, and makes room for a real folder under
  // the same name.
  fs::remove(root);
  fs::create_directory(root);
  // A real folder open to all (0777) is not refused like the link: make() succeeds and narrows it
  // to 0700.
  fs::permissions(root, fs::perms::all);
  ASSERT_TRUE(util::private_temp::RunFolder::make(temp));
  EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(CleanupTest, RemovesChunkFoldersAndUserTmpOnly) {
  touch(temp / "corvale_chunks_1234" / "a.wav");
  touch(temp / "corvale_chunks_1234" / "nested" / "b.wav");
  // Lies directly in temp and has no chunk folder's name, so this sweep leaves it.
  touch(temp / "corvale_transcription_99.wav");
  touch(temp / "other" / "c.wav");
  touch(user("alice") / "tmp" / "x" / "y.bin");
  touch(user("alice") / "local_scribes.db");
  touch(user("bob") / "tmp" / "z.bin");
  // Neither a plain file nor a link among the user folders is a user. Both are passed over without
  // an error, so the call below still succeeds.
  touch(data / "users" / "stray-file");
  fs::create_directory_symlink(outside, data / "users" / "linked-user");

  ASSERT_TRUE(cleanup_all_temp(data, temp));
  EXPECT_FALSE(fs::exists(temp / "corvale_chunks_1234"));
  EXPECT_TRUE(fs::exists(temp / "corvale_transcription_99.wav"));
  EXPECT_TRUE(fs::exists(temp / "other" / "c.wav"));
  EXPECT_FALSE(fs::exists(user("alice") / "tmp"));
  EXPECT_TRUE(fs::exists(user("alice") / "local_scribes.db"));
  EXPECT_FALSE(fs::exists(user("bob") / "tmp"));
  EXPECT_TRUE(fs::exists(data / "users" / "stray-file"));
  EXPECT_TRUE(outside_intact());
}

TEST_F(CleanupTest, RefusesLinksAndSpecialFiles) {
  // The user's tmp is a link to a folder.
  fs::create_directories(user("alice"));
  // Here the link stands in the place of tmp itself, which is an error, unlike a linked user
  // folder in the sweep of all users.
  fs::create_directory_symlink(outside, user("alice") / "tmp");
  auto r = cleanup_user_temp(data, "alice");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Refusing unsafe directory: " + (user("alice") / "tmp").string());
  EXPECT_TRUE(fs::is_symlink(user("alice") / "tmp"));
  EXPECT_TRUE(outside_intact());

  // A link inside tmp stops the walk; tmp and the link stay.
  touch(user("bob") / "tmp" / "sub" / "f");
  // The link lies two levels down, so the check has to be made for each entry during the walk and
  // not only for tmp. The message names the link itself.
  fs::create_symlink(outside / "precious.txt", user("bob") / "tmp" / "sub" / "link");
  r = cleanup_user_temp(data, "bob");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Refusing to follow symlink: " + (user("bob") / "tmp" / "sub" / "link").string());
  EXPECT_TRUE(fs::is_symlink(user("bob") / "tmp" / "sub" / "link"));
  EXPECT_TRUE(outside_intact());

  // A named pipe.
  fs::create_directories(user("carol") / "tmp");
  // A pipe is neither file nor folder. It is refused by its type, since merely opening one can
  // block until another program opens the other end.
  ASSERT_EQ(::mkfifo((user("carol") / "tmp" / "pipe").c_str(), 0600), 0);
  r = cleanup_user_temp(data, "carol");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Refusing unsafe file: " + (user("carol") / "tmp" / "pipe").string());
}

TEST_F(CleanupTest, UnsafeUsersFolderAndChunkFileJoinTheirMessages) {
  // A plain file with a chunk folder's prefix: the name matches but the type does not, so it is
  // reported and kept.
  touch(temp / "corvale_chunks_file");
  fs::create_directories(data);
  fs::create_directory_symlink(outside, data / "users");
  // Through the linked users folder this would look like the tmp of a user called victim and would
  // be deleted if the link were followed.
  touch(outside / "victim" / "tmp" / "f");
  auto r = cleanup_all_temp(data, temp);
  ASSERT_FALSE(r);
  // The temporary folder comes first and the users folder second, and the failure of the first
  // does not keep the second from being checked.
  EXPECT_EQ(r.error().message, "Refusing unsafe directory: " + (temp / "corvale_chunks_file").string() +
                                   "; Refusing unsafe users directory: " + (data / "users").string());
  EXPECT_TRUE(fs::exists(temp / "corvale_chunks_file"));
  EXPECT_TRUE(fs::exists(outside / "victim" / "tmp" / "f"));
}

TEST_F(CleanupTest, InvalidUserIdsDeleteNothing) {
  touch(data / "users" / "tmp" / "f");  // what "." or "" could reach
  touch(data / "tmp" / "f");            // what ".." could reach
  // The last id needs its length of 3 given, as the string would otherwise end at the zero byte
  // and become the valid id "a".
  for (const std::string& id : std::vector<std::string>{"", ".", "..", "a/b", "/a", "a/", std::string("a\0b", 3)}) {
    for (auto r : {cleanup_user_temp(data, id), delete_legacy_data(data, id)}) {
      ASSERT_FALSE(r) << id;
      EXPECT_EQ(r.error().message, "Invalid user ID");
    }
    // Both deletions and the path lookup refuse the same ids, so no caller gets a path that leads
    // out of the users folder.
    EXPECT_FALSE(user_dir(data, id));
  }
  EXPECT_TRUE(fs::exists(data / "users" / "tmp" / "f"));
  EXPECT_TRUE(fs::exists(data / "tmp" / "f"));
  EXPECT_EQ(user_dir(data, "u1").value(), data / "users" / "u1");
}

TEST_F(CleanupTest, LegacyDataGoesOnAfterAFailure) {
  fs::create_directories(user("alice"));
  // Only the database itself is a link. Its -wal and -shm companions and the tmp folder are
  // ordinary and must still go.
  fs::create_symlink(outside / "precious.txt", user("alice") / "history.db");
  touch(user("alice") / "history.db-wal");
  touch(user("alice") / "history.db-shm");
  touch(user("alice") / "tmp" / "t");
  touch(user("alice") / "local_scribes.db");
  auto r = delete_legacy_data(data, "alice");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Refusing to follow symlink: " + (user("alice") / "history.db").string());
  EXPECT_FALSE(fs::exists(user("alice") / "history.db-wal"));
  EXPECT_FALSE(fs::exists(user("alice") / "history.db-shm"));
  EXPECT_FALSE(fs::exists(user("alice") / "tmp"));
  // This database is not legacy data and stays through each of these deletions.
  EXPECT_TRUE(fs::exists(user("alice") / "local_scribes.db"));
  EXPECT_TRUE(outside_intact());

  // With the link gone, the next call can succeed, which also shows that a deletion may be
  // repeated after a partial failure.
  fs::remove(user("alice") / "history.db");
  touch(user("alice") / "recordings" / "r1" / "a.wav");
  touch(user("alice") / "history.db");
  EXPECT_TRUE(delete_legacy_data(data, "alice"));
  EXPECT_FALSE(fs::exists(user("alice") / "recordings"));
  EXPECT_FALSE(fs::exists(user("alice") / "history.db"));

  // A folder where a file is expected.
  fs::create_directories(user("alice") / "history.db");
  // A folder is never removed in the place of a file, even an empty one like this.
  r = delete_legacy_data(data, "alice");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Expected file: " + (user("alice") / "history.db").string());
}

// A user "folder" that is a file: each place is an error of the file system, not "nothing there".
TEST_F(CleanupTest, FileInPlaceOfTheUserFolderIsAnError) {
  touch(user("alice"));
  // The expected text is taken from the system, since its wording can differ between platforms.
  const std::string not_dir = std::strerror(ENOTDIR);
  auto r = cleanup_user_temp(data, "alice");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, not_dir);
  r = delete_legacy_data(data, "alice");
  ASSERT_FALSE(r);
  // The same error comes five times, once for each place tried: the database, its two companions,
  // the recordings and tmp. Equal messages are not merged.
  EXPECT_EQ(r.error().message, fmt::format("{0}; {0}; {0}; {0}; {0}", not_dir));
  EXPECT_TRUE(fs::is_regular_file(user("alice")));
}

TEST(CleanupResults, FinishJoinsInOrder) {
  ErrorList errors;
  // A success adds nothing to the list, and an empty list finishes as a success.
  collect_result({}, errors);
  EXPECT_TRUE(finish(errors));
  collect_result(fail("first"), errors);
  collect_result(fail("second"), errors);
  auto r = finish(errors);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "first; second");
}

}  // namespace
}  // namespace corvale::legacy_cleanup
