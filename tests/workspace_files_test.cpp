// Workspace files: the document checks and file names, the staged write, the bounded read that
// refuses what is not a regular file, and both commands through the real dispatcher with the
// dialog answered by the fake shell.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.h"
#include "storage_test_support.h"
#include "support/dispatch_harness.h"
#include "user_files/workspace_files.h"

namespace fs = std::filesystem;
using core::Json;
using storage_test::error_of;
using namespace workspace_files;

namespace {

// A minimal document the checks accept; the padded and round-trip cases build on it.
const std::string kDoc = R"({"format":"tarnwick.workspace","version":1,"name":"a"})";

// Files in a directory other than the ones a test made itself: staged leftovers.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Sorting makes the result independent of directory order, so it can be compared with a literal
  // list.
  std::sort(out.begin(), out.end());
  return out;
}

// A text that is both over the cap and not JSON reports kTooLarge, so size is checked before
// parsing. The version must be the integer 1: 1.0, 1e0 and "1" all fail as unsupported.
TEST(WorkspaceDocument, checks_size_json_marker_and_version_in_that_order) {
  // Padding with white space keeps a valid document valid, so the cap is met exactly.
  const std::string at_cap = kDoc + std::string(kMaxWorkspaceFileBytes - kDoc.size(), ' ');
  struct Case {
    const char* name;
    std::string text;
    std::string expected;  // "" = accepted; "json" = the JSON reader's message
  };
  const std::vector<Case> cases = {
      {"minimal", kDoc, ""},
      {"surrounding white space", "\n  " + kDoc + "\n", ""},
      {"exactly at the cap", at_cap, ""},
      {"one byte over the cap, not even JSON", at_cap + "x", kTooLarge},
      {"version 1.0", R"({"format":"tarnwick.workspace","version":1.0})", kUnsupported},
      {"version 1e0", R"({"format":"tarnwick.workspace","version":1e0})", kUnsupported},
      {"version as text", R"({"format":"tarnwick.workspace","version":"1"})", kUnsupported},
      {"version 2", R"({"format":"tarnwick.workspace","version":2})", kUnsupported},
      {"format in other case", R"({"format":"Tarnwick.Workspace","version":1})", kUnsupported},
      {"missing format", R"({"version":1})", kUnsupported},
      {"missing version", R"({"format":"tarnwick.workspace"})", kUnsupported},
      {"array", R"([{"format":"tarnwick.workspace","version":1}])", kUnsupported},
      {"string", R"("tarnwick.workspace")", kUnsupported},
      {"two objects, one a line", kDoc + "\n" + kDoc + "\n", "json"},
      {"truncated", kDoc.substr(0, 20), "json"},
      {"empty", "", "json"},
      {"byte-order mark", "\xEF\xBB\xBF" + kDoc, "json"},
  };
  for (const auto& c : cases) {
    const std::string got = error_of([&] { check_workspace_document(c.text); });
    // The parser's exact wording is not pinned. Any error other than the two fixed messages counts
    // as a parse failure.
    if (c.expected == "json") {
      EXPECT_FALSE(got.empty()) << c.name;
      EXPECT_NE(got, kUnsupported) << c.name;
      EXPECT_NE(got, kTooLarge) << c.name;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
  }
}

// Worked example: "Staging 2 EU" is lowercased, each space becomes one hyphen, and the result is
// wrapped as "tarnwick-staging-2-eu.json". Other characters, tabs included, are dropped. Leading
// and trailing hyphens and underscores are trimmed, and an empty result falls back to "workspace".
TEST(WorkspaceDocument, file_name_from_the_workspace_name) {
  // A 100-letter name keeps only its first 60 letters.
  const std::string letters100(100, 'q');
  const std::string p30(30, 'a'), b40(40, 'b');
  struct Case {
    std::string name;
    std::string file;
  };
  const std::vector<Case> cases = {
      {"Staging 2 EU", "tarnwick-staging-2-eu.json"},
      {"two  spaces", "tarnwick-two--spaces.json"},
      {"!!!...???", "tarnwick-workspace.json"},
      {"\xc3\xa9t\xc3\xa9", "tarnwick-t.json"},            // non-ASCII letters dropped
      {"\xe6\xb5\x8b\xe8\xaf\x95", "tarnwick-workspace.json"},  // only non-ASCII
      {"-_-__", "tarnwick-workspace.json"},
      {"", "tarnwick-workspace.json"},
      {"_-a-b_c-_", "tarnwick-a-b_c.json"},                  // inner ones kept
      {"tab\there", "tarnwick-tabhere.json"},
      {" lead and trail ", "tarnwick-lead-and-trail.json"},
      {letters100, "tarnwick-" + std::string(60, 'q') + ".json"},
      // Dropped characters do not count towards the 60.
      {p30 + std::string(40, '.') + b40, "tarnwick-" + p30 + std::string(30, 'b') + ".json"},
  };
  // In the last case the 40 dots are dropped first, leaving 70 kept characters. Cutting to 60
  // keeps all 30 a's and 30 of the b's.
  for (const auto& c : cases) EXPECT_EQ(default_file_name(c.name), c.file) << c.name;
}

TEST(WorkspaceFile, write_replaces_whole_and_a_failed_write_leaves_nothing) {
  storage_test::TempDir tmp;
  const fs::path target = tmp / "work.json";
  storage_test::write_file(target, std::string(5000, 'o'));
  // The second name keeps the old inode reachable, so the test can tell a rename from an in-place
  // truncation.
  fs::create_hard_link(target, tmp / "old-name");
  // A fixed umask makes the expected 0644 mode deterministic; the old mask is restored right
  // after.
  const mode_t old_mask = ::umask(022);
  write_workspace_file(target.string(), kDoc);
  ::umask(old_mask);
  EXPECT_EQ(storage_test::read_file(target), kDoc);
  // Renamed over, not truncated in place: the old inode still holds the old text.
  EXPECT_EQ(storage_test::read_file(tmp / "old-name"), std::string(5000, 'o'));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // a new file's default permissions
  // Only the two names remain, so no staged temporary file is left after a successful write.
  EXPECT_EQ(entries(tmp.path()), (std::vector<std::string>{"old-name", "work.json"}));

  // A directory in the way makes the rename fail after the temporary file was written.
  fs::create_directories(tmp / "taken" / "inside");
  // "taken" is a non-empty directory, so renaming the finished temporary file onto it fails.
  std::string err = error_of([&] { write_workspace_file((tmp / "taken").string(), kDoc); });
  // Failures from the system carry the "(os error N)" suffix after the system's text.
  EXPECT_NE(err.find("(os error "), std::string::npos) << err;
  // The directory listing is unchanged, so the temporary file was removed after the failed rename.
  EXPECT_EQ(entries(tmp.path()), (std::vector<std::string>{"old-name", "taken", "work.json"}));
  EXPECT_EQ(entries(tmp / "taken"), std::vector<std::string>{"inside"});

  // A missing directory fails at the create, with the system's text.
  err = error_of([&] { write_workspace_file((tmp / "missing" / "w.json").string(), kDoc); });
  // Error 2 is ENOENT, raised when the missing parent directory stops the temporary file from
  // being created.
  EXPECT_EQ(err, "No such file or directory (os error 2)");
}

TEST(WorkspaceFile, read_caps_size_refuses_pipes_and_directories_and_strips_marks) {
  storage_test::TempDir tmp;
  // cap.json is exactly kMaxWorkspaceFileBytes long and over.json is one byte longer. The
  // oversized file is refused with the same kNotRegular message as a pipe or directory.
  const std::string at_cap = kDoc + std::string(kMaxWorkspaceFileBytes - kDoc.size(), ' ');
  storage_test::write_file(tmp / "cap.json", at_cap);
  storage_test::write_file(tmp / "over.json", at_cap + " ");
  // Two marks lead the text and one trails it; the table expects both leading marks removed and
  // the trailing one kept.
  storage_test::write_file(tmp / "marks.json", "\xEF\xBB\xBF\xEF\xBB\xBF" + kDoc + "\xEF\xBB\xBF");
  // The lone high byte is not valid UTF-8, so the read reports kNotUtf8.
  storage_test::write_file(tmp / "latin1.json", "{\"name\":\"caf\xe9\"}");
  storage_test::write_file(tmp / "notes.txt", "just some words\n");
  // A blocking open of a FIFO waits for a writer, so this case would hang if the type check came
  // after such an open.
  ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);
  // The link to a regular file is read through its target, while the link to the pipe is refused.
  // The type check therefore applies to the target, not the link.
  fs::create_symlink(tmp / "cap.json", tmp / "link.json");
  fs::create_symlink(tmp / "pipe", tmp / "link-to-pipe");

  struct Case {
    const char* file;
    std::string text_or_error;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"cap.json", at_cap, true},
      {"link.json", at_cap, true},
      {"marks.json", kDoc + "\xEF\xBB\xBF", true},  // only leading marks go
      {"notes.txt", "just some words\n", true},    // not parsed when opened
      {"over.json", kNotRegular, false},
      {"pipe", kNotRegular, false},  // must not wait for a writer
      {"link-to-pipe", kNotRegular, false},
      {".", kNotRegular, false},
      {"latin1.json", kNotUtf8, false},
      {"missing.json", "No such file or directory (os error 2)", false},
  };
  for (const auto& c : cases) {
    const std::string path = (tmp.path() / c.file).string();
    if (c.ok) {
      std::string got;
      // An empty message means the read did not throw, so the returned text can be compared.
      EXPECT_EQ(error_of([&] { got = read_workspace_file(path); }), "") << c.file;
      EXPECT_EQ(got, c.text_or_error) << c.file;
    } else {
      EXPECT_EQ(error_of([&] { read_workspace_file(path); }), c.text_or_error) << c.file;
    }
  }
}

TEST(WorkspaceFile, commands_check_before_the_dialog_and_round_trip_from_any_window) {
  storage_test::TempDir tmp;
  testing_support::DispatchHarness h;
  std::vector<bridge::FileDialogRequest> asked;
  bridge::FileDialogResult answer;
  // The fake shell records every dialog request and returns whatever answer holds at that moment.
  // Later steps reassign answer between calls.
  h.shell().file_dialog = [&](const bridge::FileDialogRequest& request) {
    asked.push_back(request);
    return answer;
  };

  auto r = h.call("save_workspace_file", {{"name", "x"}, {"document", R"({"format":"other","version":1})"}});
  EXPECT_EQ(r.value, kUnsupported);
  r = h.call("save_workspace_file", {{"name", "x"}, {"document", std::string(kMaxWorkspaceFileBytes + 1, ' ')}});
  EXPECT_EQ(r.value, kTooLarge);
  // Both bad documents were rejected before any dialog was shown.
  EXPECT_TRUE(asked.empty());

  r = h.call("save_workspace_file", {{"name", "Blue Team"}, {"document", kDoc}});
  EXPECT_TRUE(r.ok);
  // The call succeeds with false, and pick below returns null, for the default answer. Both
  // commands treat it as no choice.
  EXPECT_EQ(r.value, false);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].kind, bridge::FileDialogKind::Save);
  // The suggestion is default_file_name applied to the "name" argument.
  EXPECT_EQ(asked[0].suggested_name, std::optional<std::string>("tarnwick-blue-team.json"));
  ASSERT_EQ(asked[0].filters.size(), 1u);
  EXPECT_EQ(asked[0].filters[0].name, "Tarnwick workspace");
  EXPECT_EQ(asked[0].filters[0].extensions, std::vector<std::string>{"json"});
  r = h.call("pick_workspace_file");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, nullptr);
  EXPECT_EQ(asked.back().kind, bridge::FileDialogKind::Open);
  EXPECT_FALSE(asked.back().suggested_name);
  // Declining the dialog wrote nothing.
  EXPECT_TRUE(entries(tmp.path()).empty());

  // A chosen location that is not a local path fails the command with an error value instead of
  // writing.
  answer = std::vector<std::string>{"sftp://example/w.json"};
  r = h.call("save_workspace_file", {{"name", "x"}, {"document", kDoc}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Expected a local file path");

  // Any window may use them; the text is written and read back exactly as given.
  const std::string pretty = "{\n  \"format\": \"tarnwick.workspace\",\n  \"version\": 1,\n  \"x\": \"\xe6\xb5\x8b\"\n}\n";
  answer = std::vector<std::string>{(tmp / "w.json").string()};
  // This call comes from the window labelled "other". The text is kept byte for byte, indentation
  // and trailing newline included, not re-serialised.
  r = h.call("save_workspace_file", {{"name", "x"}, {"document", pretty}}, "other");
  EXPECT_EQ(r.value, true);
  EXPECT_EQ(storage_test::read_file(tmp / "w.json"), pretty);
  r = h.call("pick_workspace_file", Json::object(), "other");
  EXPECT_EQ(r.value, pretty);

  // Choosing a directory in the open dialog reaches the same regular-file refusal as
  // read_workspace_file.
  answer = std::vector<std::string>{tmp.path().string()};
  r = h.call("pick_workspace_file");
  EXPECT_EQ(r.value, kNotRegular);
}

}  // namespace
