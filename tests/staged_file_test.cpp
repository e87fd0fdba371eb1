// The one way a file lands on disk: it appears whole under its name or not at all, the staged
// sibling never outlives a failure, and nothing already there under the staged name is touched.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/error.h"
#include "core/staged_file.h"
#include "fixtures/sshd_fixture.h"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Every name in `dir`, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Each case runs in a fresh temporary directory, so a leftover from one case cannot satisfy
// another's final directory listing.
TEST(StagedFile, placed_it_replaces_the_destination_whole_and_leaves_no_sibling) {
  struct Case {
    const char* name;
    // Whether report.txt already holds text before the StagedFile is made.
    bool existing;
    bool sync_first;  // the caller synced (as a download's writer thread does) before placing
  } cases[] = {{"new destination", false, false}, {"replaced destination", true, false}, {"synced first", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::TempDir dir("tarnwick-staged-");
    const fs::path target = dir.path() / "report.txt";
    if (c.existing) write_file(target, "the old text, longer than the new one");
    // The staged name is a plain name placed beside the target in the same directory: the next
    // check shows it resolves to dir/.part-1, not to a name built from "report.txt".
    core::StagedFile file(target.string(), ".part-1", 0600);
    EXPECT_EQ(file.path(), (dir.path() / ".part-1").string());
    // Two writes are appended in order, "new " then "text". In the replaced case the old text is
    // longer, so reading back exactly "new text" shows the destination was replaced whole and not
    // overwritten in place with the old tail left behind.
    file.write("new ", 4);
    file.write("text", 4);
    // Until it is placed the destination is as it was.
    EXPECT_EQ(fs::exists(target), c.existing);
    if (c.sync_first) file.sync();
    file.place();
    EXPECT_EQ(read_file(target), "new text");
    // Only report.txt is left, so the staged sibling became the destination and no copy of it
    // remains.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"report.txt"});
  }
}

// The cases give up by destruction after writing, by destruction after syncing, by abandon(), and
// by move-assigning a new StagedFile over the old one.
TEST(StagedFile, given_up_at_any_point_before_placing_it_leaves_the_destination_and_no_sibling) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because none of the lambdas capture anything.
    void (*give_up)(core::StagedFile& file);
  } cases[] = {
      {"destroyed after writing", [](core::StagedFile& file) { file.write("half", 4); }},
      {"destroyed after syncing",
       [](core::StagedFile& file) {
         file.write("half", 4);
         file.sync();
       }},
      {"abandoned", [](core::StagedFile& file) { file.abandon(); }},
      {"replaced by another staged file",
       [](core::StagedFile& file) { file = core::StagedFile(file.target(), ".part-2", 0600); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::TempDir dir("tarnwick-staged-");
    const fs::path target = dir.path() / "report.txt";
    write_file(target, "kept");
    {
      core::StagedFile file(target.string(), ".part-1", 0600);
      // In the "replaced" case the .part-1 sibling must go when the object is overwritten, and the
      // .part-2 one when the scope ends. The inner scope ends the StagedFile's life before the
      // checks, so cleanup done by the destructor is counted.
      c.give_up(file);
    }
    EXPECT_EQ(read_file(target), "kept");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"report.txt"});
  }
}

TEST(StagedFile, a_rename_that_fails_removes_the_sibling_and_reports_the_system_error) {
  fixtures::TempDir dir("tarnwick-staged-");
  // A directory with something in it cannot be replaced by a file.
  const fs::path target = dir.path() / "folder";
  // create_directories makes folder/inside, so the target is a non-empty directory, and a rename
  // of a file onto it fails.
  fs::create_directories(target / "inside");
  core::StagedFile file(target.string(), ".part-1", 0600);
  file.write("data", 4);
  try {
    file.place();
    // This is reached only if place() returned normally.
    FAIL() << "placed over a directory";
  } catch (const core::Error& e) {
    // A single message means place() adds no context of its own. The outermost message must carry
    // the system error's "(os error" suffix.
    EXPECT_EQ(e.messages().size(), 1u);
    EXPECT_NE(e.outermost().find("(os error"), std::string::npos) << e.outermost();
  }
  // After the failed rename the sibling is gone and the directory is left as it was.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"folder"});
  EXPECT_TRUE(fs::is_directory(target / "inside"));
}

TEST(StagedFile, a_create_that_fails_touches_nothing_already_under_the_staged_name) {
  struct Case {
    const char* name;
    // Plants something under .part-1 in the directory before the StagedFile is constructed.
    void (*prepare)(const fs::path& dir);
  } cases[] = {
      // Someone else's file under the same name is neither truncated nor removed.
      {"a file", [](const fs::path& dir) { write_file(dir / ".part-1", "someone else's"); }},
      // A link planted under the name is not followed: the file it points at stays as it was.
      {"a link", [](const fs::path& dir) { fs::create_symlink(dir / "elsewhere", dir / ".part-1"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::TempDir dir("tarnwick-staged-");
    // In the link case "elsewhere" is the link's target, and in the file case it is an unrelated
    // file. In both cases its content must stay "untouched".
    write_file(dir.path() / "elsewhere", "untouched");
    c.prepare(dir.path());
    const auto before = names_in(dir.path());
    // The constructor itself must throw when the staged name is already taken. It may neither open
    // nor replace what is there.
    EXPECT_THROW(core::StagedFile((dir.path() / "report.txt").string(), ".part-1", 0600), core::Error);
    EXPECT_EQ(names_in(dir.path()), before);
    EXPECT_EQ(read_file(dir.path() / "elsewhere"), "untouched");
    // symlink_status does not follow the link, so only the planted regular file has its content
    // checked. In the link case the entry is a symlink and this check is skipped.
    if (fs::is_regular_file(fs::symlink_status(dir.path() / ".part-1")))
      EXPECT_EQ(read_file(dir.path() / ".part-1"), "someone else's");
  }
}

TEST(StagedFile, the_mode_asked_for_is_what_the_umask_leaves_of_it) {
  struct Case {
    mode_t mode;
    mode_t umask;
    mode_t want;
  } cases[] = {{0666, 022, 0644}, {0666, 077, 0600}, {0600, 0, 0600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.umask);
    fixtures::TempDir dir("tarnwick-staged-");
    const fs::path target = dir.path() / "report.txt";
    // The umask is process-wide, so it is set only around construction and restored before
    // place(). The mode is therefore fixed when the staged file is created and kept through the
    // rename.
    const mode_t old = ::umask(c.umask);
    core::StagedFile file(target.string(), ".part-1", c.mode);
    ::umask(old);
    file.place();
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // Masking with 0777 drops the file-type bits and the setuid, setgid and sticky bits.
    EXPECT_EQ(st.st_mode & 0777, c.want);
  }
}

TEST(StagedFile, write_through_staged_puts_its_context_over_the_system_error) {
  fixtures::TempDir dir("tarnwick-staged-");
  // The parent folder does not exist, so creating the staged file fails.
  const fs::path target = dir.path() / "missing-folder" / "report.txt";
  try {
    core::write_through_staged(target.string(), ".part-1", "text", 0600, "Failed to save");
    FAIL() << "wrote into a folder that does not exist";
  } catch (const core::Error& e) {
    // There are two messages: the caller's context "Failed to save" is outermost, and the system
    // error it wraps is second.
    ASSERT_EQ(e.messages().size(), 2u);
    EXPECT_EQ(e.outermost(), "Failed to save");
    EXPECT_EQ(e.messages()[1], "No such file or directory (os error 2)");
  }
  // The temporary directory stays empty: the missing folder is not created, and no sibling is
  // left.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
}
