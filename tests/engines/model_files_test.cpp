// Archive unpacking that must stay inside its folder, and the resumable transfer against a
// loopback file host that honours ranges, ignores them, or breaks off.
#include "engines/model_files.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/fake_model_host.h"
#include "support/tar_gz.h"
#include "support/temp_dir.h"
#include "util/fs.h"

namespace corvale::model {
namespace {

namespace fs = std::filesystem;
using corvale::testing::TarEntry;
using Kind = TarEntry::Kind;

std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string kind = it->is_symlink() ? "@" : it->is_directory() ? "/" : "";
    out.push_back(fs::relative(it->path(), root).string() + kind);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string read(const fs::path& p) { return util::read_file(p).value_or("<missing>"); }

class ExtractTest : public ::testing::Test {
 protected:
  // The archive lies beside the destination, inside `root`, so escapes land where they can be seen.
  Result<> extract(const std::vector<TarEntry>& entries) {
    fs::create_directories(dest());
    corvale::testing::write_tar_gz(root() / "a.tar.gz", entries);
    return safe_extract_tar_gz(root() / "a.tar.gz", dest());
  }
  fs::path root() const { return temp_.path() / "models"; }
  fs::path dest() const { return root() / "m.extracting"; }

  corvale::testing::TempDir temp_;
};

TEST_F(ExtractTest, HostileEntriesAreSkippedAndTheRestIsUnpacked) {
  auto r = extract({
      {"top/", Kind::Dir},
      {"top/enc.onnx", Kind::File, "weights"},
      {"../evil", Kind::File, "escaped"},
      {"/tmp/corvale-abs-evil", Kind::File, "absolute"},
      {"top/../../b", Kind::File, "escaped too"},
      {"top/sub/../../../c", Kind::File, "and this"},
      {"links/up", Kind::Symlink, "../../.."},
      {"links/hard", Kind::Hardlink, "top/enc.onnx"},
      {"pipes/fifo", Kind::Fifo},
      {"./", Kind::Dir},
      {"top/vocab.txt", Kind::File, "a b c"},
  });
  ASSERT_TRUE(r) << r.error().message;
  // Links and the FIFO leave only their parent folders.
  EXPECT_EQ(tree(dest()), (std::vector<std::string>{"links/", "pipes/", "top/", "top/enc.onnx", "top/vocab.txt"}));
  EXPECT_EQ(read(dest() / "top/enc.onnx"), "weights");
  EXPECT_EQ(tree(root()).size(), tree(dest()).size() + 2);  // the archive and the folder itself
  EXPECT_FALSE(fs::exists(temp_.path() / "evil"));
  EXPECT_FALSE(fs::exists(temp_.path() / "b"));
  EXPECT_FALSE(fs::exists("/tmp/corvale-abs-evil"));
}

// Links already in the destination (planted mid-extraction by another process) and an archive
// link followed by a file "through" it: nothing may land outside, nothing outside may change.
TEST_F(ExtractTest, NeverWritesThroughALink) {
  const fs::path outside = temp_.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "victim", std::ios::binary) << "keep";

  // An archive symlink is skipped, so the file after it gets a real folder of that name.
  ASSERT_TRUE(extract({{"esc", Kind::Symlink, outside.string()}, {"esc/x", Kind::File, "in"}}));
  EXPECT_EQ(tree(dest()), (std::vector<std::string>{"esc/", "esc/x"}));

  // A file name that is a symbolic or a hard link to a file elsewhere gets a new file.
  fs::create_symlink(outside / "victim", dest() / "soft");
  fs::create_hard_link(outside / "victim", dest() / "hard");
  ASSERT_TRUE(extract({{"soft", Kind::File, "new soft"}, {"hard", Kind::File, "new hard"}}));
  EXPECT_EQ(read(dest() / "soft"), "new soft");
  EXPECT_EQ(read(dest() / "hard"), "new hard");
  EXPECT_FALSE(fs::is_symlink(dest() / "soft"));

  // A folder that is a link, as the parent of a file or as a folder entry, ends the extraction.
  fs::create_directory_symlink(outside, dest() / "dir");
  for (const auto& entries : {std::vector<TarEntry>{{"dir/victim", Kind::File, "overwritten"}},
                              std::vector<TarEntry>{{"dir/", Kind::Dir}, {"dir/new", Kind::File, "n"}}}) {
    EXPECT_FALSE(extract(entries));
  }
  EXPECT_EQ(read(outside / "victim"), "keep");
  EXPECT_EQ(tree(outside), std::vector<std::string>{"victim"});
}

TEST_F(ExtractTest, NoPermissionsFromTheArchiveAndFilesAreReplaced) {
  fs::create_directories(dest() / "d");
  std::ofstream(dest() / "d/f", std::ios::binary) << "old and longer";
  ASSERT_TRUE(extract({{"d/f", Kind::File, "new"}}));
  EXPECT_EQ(read(dest() / "d/f"), "new");
  struct stat st {};
  ASSERT_EQ(::stat((dest() / "d/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);
}

// A bomb (a small archive of a large file), many small files past the byte cap, too many entries
// or too deep a tree are each refused while extracting, and nothing of them passes the cap.
TEST_F(ExtractTest, AnArchivePastItsLimitsIsRefused) {
  const ExtractLimits limits{.max_bytes = 1024 * 1024, .max_entries = 50, .max_depth = 8};
  std::vector<TarEntry> many;
  for (int i = 0; i < 51; ++i) many.push_back({"f" + std::to_string(i), Kind::File, "x"});
  std::string deep;
  for (int i = 0; i < 9; ++i) deep += "d/";
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    std::string error;
  };
  const Case cases[] = {
      {"bomb", {{"top/model.onnx", Kind::File, std::string(8 * 1024 * 1024, '\0')}}, "The archive unpacks to more than 1 MB"},
      {"sum of files",
       {{"a", Kind::File, std::string(600 * 1024, 'a')}, {"b", Kind::File, std::string(600 * 1024, 'b')}},
       "The archive unpacks to more than 1 MB"},
      {"entries", many, "The archive holds more than 50 entries"},
      {"depth", {{deep + "f", Kind::File, "x"}}, "The archive nests folders deeper than 8 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest());
    fs::create_directories(dest());
    corvale::testing::write_tar_gz(root() / "a.tar.gz", c.entries);
    EXPECT_LT(fs::file_size(root() / "a.tar.gz"), 64u * 1024);
    auto r = safe_extract_tar_gz(root() / "a.tar.gz", dest(), limits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    std::uintmax_t written = 0;
    for (auto it = fs::recursive_directory_iterator(dest()); it != fs::recursive_directory_iterator(); ++it)
      if (it->is_regular_file()) written += it->file_size();
    EXPECT_LE(written, limits.max_bytes);
  }
  EXPECT_EQ(unpacked_byte_cap(0), kMaxArchiveBytes);
  EXPECT_EQ(unpacked_byte_cap(640), (640u * 2 + 64) * 1024 * 1024);
}

TEST_F(ExtractTest, AFileInsteadOfAnArchiveFails) {
  fs::create_directories(dest());
  std::ofstream(root() / "a.tar.gz", std::ios::binary) << std::string(3000, 'z');
  auto r = safe_extract_tar_gz(root() / "a.tar.gz", dest());
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.empty());
  EXPECT_FALSE(safe_extract_tar_gz(root() / "missing.tar.gz", dest()));
}

// ---------------------------------------------------------------- resumable transfers

class FetchTest : public ::testing::Test {
 protected:
  ResumableFetch fetch(const std::string& path) {
    ResumableFetch f;
    f.url = host_.url() + path;
    f.temp_path = temp_.path() / "file.partial";
    std::error_code ec;
    f.offset = fs::exists(f.temp_path) ? fs::file_size(f.temp_path, ec) : 0;
    f.status_error = "Failed: HTTP ";
    f.progress = [this](std::uint64_t stored, std::uint64_t expected) { progress_.emplace_back(stored, expected); };
    f.stall_timeout = std::chrono::milliseconds(1000);
    return f;
  }
  void partial(const std::string& bytes) { std::ofstream(temp_.path() / "file.partial", std::ios::binary) << bytes; }
  std::string stored() { return read(temp_.path() / "file.partial"); }

  const std::string body_ = [] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s.push_back(static_cast<char>('a' + i % 26));
    return s;
  }();
  fakes::FakeModelHost host_;
  corvale::testing::TempDir temp_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress_;
};

TEST_F(FetchTest, ResumesOrRestartsAndAlwaysEndsWithTheWholeFile) {
  struct Case {
    const char* name;
    fakes::FakeFile file;
    std::size_t partial;
    std::optional<std::string> range;  // the first request's
    std::size_t requests;
  } cases[] = {
      {"fresh", {.body = body_}, 0, std::nullopt, 1},
      {"resumed", {.body = body_}, 4000, "bytes=4000-", 1},
      {"range ignored", {.body = body_, .ignore_ranges = true}, 4000, "bytes=4000-", 1},
      {"partial already whole: 416", {.body = body_}, body_.size(), "bytes=100000-", 2},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = fmt::format("/file{}", n++);
    host_.put(path, c.file);
    fs::remove(temp_.path() / "file.partial");
    if (c.partial) partial(body_.substr(0, c.partial));
    progress_.clear();
    auto r = fetch_resumable(fetch(path));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(stored(), body_);
    auto reqs = host_.requests_for(path);
    ASSERT_EQ(reqs.size(), c.requests);
    EXPECT_EQ(reqs[0].range, c.range);
    if (c.requests == 2) {
      EXPECT_EQ(reqs[1].range, std::nullopt);
    }
    ASSERT_FALSE(progress_.empty());
    EXPECT_EQ(progress_.back(), std::make_pair(std::uint64_t(body_.size()), std::uint64_t(body_.size())));
  }
}

TEST_F(FetchTest, FailuresKeepWhatWasWritten) {
  host_.put("/short", {.body = body_, .short_by = 1000});
  host_.put("/gone", {.status = 404});
  host_.put("/stall", {.body = body_, .stall_after = 3000, .chunk = 1000});

  partial(body_.substr(0, 10));
  auto missing = fetch_resumable(fetch("/gone"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Failed: HTTP 404 Not Found");
  EXPECT_EQ(stored(), body_.substr(0, 10));
  EXPECT_TRUE(progress_.empty());

  auto cut = fetch_resumable(fetch("/short"));
  ASSERT_FALSE(cut);
  EXPECT_EQ(stored(), body_.substr(0, body_.size() - 1000));

  fs::remove(temp_.path() / "file.partial");
  auto stalled = fetch_resumable(fetch("/stall"));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().message, "No data received for 1 seconds");
  EXPECT_EQ(stored(), body_.substr(0, 3000));

  // A temporary file that is a link to a file elsewhere is refused, not appended to.
  host_.put("/whole", {.body = body_});
  std::ofstream(temp_.path() / "elsewhere", std::ios::binary) << "keep";
  fs::remove(temp_.path() / "file.partial");
  fs::create_symlink(temp_.path() / "elsewhere", temp_.path() / "file.partial");
  EXPECT_FALSE(fetch_resumable(fetch("/whole")));
  EXPECT_EQ(read(temp_.path() / "elsewhere"), "keep");
}

// A body past the cap, announced or not, is refused while it arrives, and its part is removed:
// kept, every later try would resume it into the same refusal.
TEST_F(FetchTest, ADownloadPastItsCapIsRefusedAndItsPartRemoved) {
  const std::string big(3 * 1024 * 1024, 'z');
  host_.put("/announced", {.body = big});
  host_.put("/unannounced", {.body = big, .announce_length = false});
  for (const char* path : {"/announced", "/unannounced"}) {
    SCOPED_TRACE(path);
    partial(big.substr(0, 10));
    auto f = fetch(path);
    f.max_bytes = 1024 * 1024;
    auto r = fetch_resumable(f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "The download is larger than 1 MB");
    EXPECT_FALSE(fs::exists(temp_.path() / "file.partial"));
  }
}

TEST_F(FetchTest, ACancelStopsAtTheNextChunk) {
  host_.put("/slow", {.body = body_, .stall_after = 2000, .chunk = 1000});
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto f = fetch("/slow");
  f.cancel = cancel;
  f.cancelled_error = "stopped";
  f.stall_timeout = std::chrono::seconds(30);
  f.progress = [&](std::uint64_t stored, std::uint64_t) {
    if (stored >= 2000 && !cancel->exchange(true)) host_.release();
  };
  auto r = fetch_resumable(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "stopped");
  EXPECT_EQ(stored(), body_.substr(0, 2000));
}

}  // namespace
}  // namespace corvale::model
