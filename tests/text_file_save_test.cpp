// Saving recordings and buffer exports: the dialog it asks for, the checks before it, and the
// staged write that replaces a file whole or leaves it as it was.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "core/error.h"
#include "storage_test_support.h"
#include "support/dispatch_harness.h"
#include "user_files/text_file_save.h"

namespace {

using core::Json;
using storage_test::error_of;
using storage_test::read_file;
using storage_test::TempDir;
using text_files::SaveTextRequest;

// Collects the folder's entry names and sorts them, so a comparison does not depend on the order
// in which the directory is walked; the tests use it to show that no staged file stays beside the
// target.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A name that already ends in a dot plus the extension is suggested as it is; otherwise the
// extension is appended. "x.castle" does not end in ".cast", so it becomes "x.castle.cast".
// Without an extension the name is left alone and no filter is offered.
TEST(SaveTextDialog, suggests_the_name_with_its_extension_and_a_filter) {
  struct Case {
    const char* name;
    std::optional<std::string> extension;
    const char* suggested;
    std::size_t filters;
  };
  const Case cases[] = {
      {"build-2026-12-14-10-00-00", "cast", "build-2026-12-14-10-00-00.cast", 1},
      {"already.cast", "cast", "already.cast", 1},
      {"session-2026-12-14-10-00-00", std::nullopt, "session-2026-12-14-10-00-00", 0},
      {"x.castle", "cast", "x.castle.cast", 1},
  };
  for (const auto& c : cases) {
    auto dialog = text_files::save_dialog({c.name, "text", c.extension});
    EXPECT_EQ(dialog.kind, bridge::FileDialogKind::Save) << c.name;
    EXPECT_EQ(dialog.suggested_name, std::optional<std::string>(c.suggested)) << c.name;
    // ASSERT rather than EXPECT, so filters[0] below is read only when the count is right.
    ASSERT_EQ(dialog.filters.size(), c.filters) << c.name;
    if (c.filters) {
      EXPECT_EQ(dialog.filters[0].extensions, std::vector<std::string>{*c.extension});
    }
  }
}

// Each case breaks exactly one rule: every name case uses a text of one byte, and the size case
// uses a valid name and extension, so the expected error can only come from the part under test.
TEST(SaveTextDialog, refuses_bad_names_extensions_and_oversized_text) {
  struct Case {
    std::string name;
    std::optional<std::string> extension;
    std::size_t size;
    const char* error;
  };
  const Case cases[] = {
      {"", std::nullopt, 1, text_files::kInvalidName},
      {"   ", std::nullopt, 1, text_files::kInvalidName},
      {"..", std::nullopt, 1, text_files::kInvalidName},
      {"../etc/passwd", std::nullopt, 1, text_files::kInvalidName},
      {"a\nb", std::nullopt, 1, text_files::kInvalidName},
      {std::string("a\0b", 3), std::nullopt, 1, text_files::kInvalidName},
      {"\xff\xfe", std::nullopt, 1, text_files::kInvalidName},
      {std::string(201, 'a'), std::nullopt, 1, text_files::kInvalidName},
      {"ok", "", 1, text_files::kInvalidExtension},
      {"ok", ".cast", 1, text_files::kInvalidExtension},
      {"ok", "c/a", 1, text_files::kInvalidExtension},
      {"ok", "cast", text_files::kMaxTextFileBytes + 1, text_files::kTooLarge},
  };
  for (const auto& c : cases) {
    // The text is c.size bytes of 'x'. Only the last case makes it large enough to matter.
    SaveTextRequest request{c.name, std::string(c.size, 'x'), c.extension};
    EXPECT_EQ(error_of([&] { text_files::save_dialog(request); }), c.error) << c.name;
  }
  // Exactly at the cap is fine.
  EXPECT_NO_THROW(text_files::save_dialog({"ok", std::string(text_files::kMaxTextFileBytes, 'x'), "cast"}));
}

TEST(SaveTextFile, replaces_an_existing_file_whole_and_leaves_no_staged_file) {
  TempDir tmp;
  const auto target = tmp / "out.cast";
  // The old content is longer than the new text, so a write that did not replace the file whole
  // would leave an old tail for read_file to show.
  storage_test::write_file(target, "old content that is longer than the new one\n");
  auto pick = [&](const bridge::FileDialogRequest&) -> bridge::FileDialogResult {
    return std::vector<std::string>{target.string()};
  };
  // The text holds non-ASCII bytes, so the test also checks that they are written back byte for
  // byte.
  const std::string text = "{\"version\": 2}\n[0.5, \"o\", \"h\xc3\xa9\"]\n";
  EXPECT_TRUE(text_files::save_text_file({"out", text, "cast"}, pick));
  EXPECT_EQ(read_file(target), text);
  // Only the target is left, so whatever staged file the write used has been renamed or removed.
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"out.cast"});
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "terminal output may hold secrets";
}

TEST(SaveTextFile, cancel_writes_nothing_and_bad_destinations_leave_the_old_file) {
  TempDir tmp;
  bridge::FileDialogResult answer;
  int asked = 0;
  // Counts the dialogs it is asked for and returns whatever answer holds at the time. The
  // default-constructed answer reads as a cancel: false, with nothing written.
  auto pick = [&](const bridge::FileDialogRequest&) {
    ++asked;
    return answer;
  };
  EXPECT_FALSE(text_files::save_text_file({"x", "text", std::nullopt}, pick));
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(names_in(tmp.path()).empty());

  // A selection that is not a local path and an empty selection are both refused as not local.
  answer = std::vector<std::string>{"sftp://example/x"};
  EXPECT_EQ(error_of([&] { text_files::save_text_file({"x", "text", std::nullopt}, pick); }), text_files::kNotLocal);
  answer = std::vector<std::string>{};
  EXPECT_EQ(error_of([&] { text_files::save_text_file({"x", "text", std::nullopt}, pick); }), text_files::kNotLocal);

  // A folder that cannot be written: the failure is reported, nothing is left behind.
  const auto locked = tmp / "locked";
  std::filesystem::create_directory(locked);
  storage_test::write_file(locked / "keep.txt", "kept\n");
  ::chmod(locked.c_str(), 0500);
  answer = std::vector<std::string>{(locked / "keep.txt").string()};
  // Permission bits do not stop root, so the failure is checked only for other users.
  if (::geteuid() != 0) {  // root writes anywhere
    EXPECT_EQ(error_of([&] { text_files::save_text_file({"x", "new", std::nullopt}, pick); }), text_files::kWriteFailed);
    EXPECT_EQ(read_file(locked / "keep.txt"), "kept\n");
    EXPECT_EQ(names_in(locked), std::vector<std::string>{"keep.txt"});
  }
  ::chmod(locked.c_str(), 0700);

  // The destination's folder is gone: an error, never success.
  answer = std::vector<std::string>{(tmp / "missing" / "x.txt").string()};
  EXPECT_EQ(error_of([&] { text_files::save_text_file({"x", "text", std::nullopt}, pick); }), text_files::kWriteFailed);
}

// Goes through the command dispatch: the shell's file_dialog hook records each request and answers
// with the current value of answer.
TEST(SaveTextFile, command_asks_the_shell_and_answers_true_false_or_the_error) {
  TempDir tmp;
  testing_support::DispatchHarness h;
  std::vector<bridge::FileDialogRequest> asked;
  bridge::FileDialogResult answer;
  h.shell().file_dialog = [&](const bridge::FileDialogRequest& request) {
    asked.push_back(request);
    return answer;
  };

  // Cancelled: the call itself succeeds (ok) and its value is false.
  auto r = h.call("save_text_file", {{"name", "pane-1"}, {"text", "hello\n"}, {"extension", "cast"}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, false);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].suggested_name, std::optional<std::string>("pane-1.cast"));

  answer = std::vector<std::string>{(tmp / "pane-1.cast").string()};
  r = h.call("save_text_file", {{"name", "pane-1"}, {"text", "hello\n"}, {"extension", "cast"}});
  EXPECT_EQ(r.value, true);
  EXPECT_EQ(read_file(tmp / "pane-1.cast"), "hello\n");

  // Without an extension (null or absent) the name is suggested as it is.
  r = h.call("save_text_file", {{"name", "buffer"}, {"text", "rows\n"}, {"extension", nullptr}});
  EXPECT_EQ(r.value, true);
  EXPECT_EQ(asked.back().suggested_name, std::optional<std::string>("buffer"));
  EXPECT_TRUE(asked.back().filters.empty());

  // Refusals come before any dialog.
  const std::size_t before = asked.size();
  // A name containing '/' is refused with ok false, and the value carries the error text.
  r = h.call("save_text_file", {{"name", "a/b"}, {"text", "x"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, text_files::kInvalidName);
  r = h.call("save_text_file", {{"name", "big"}, {"text", std::string(text_files::kMaxTextFileBytes + 1, 'x')}});
  EXPECT_EQ(r.value, text_files::kTooLarge);
  // The dialog count did not change, so neither refusal opened a dialog.
  EXPECT_EQ(asked.size(), before);
  // A call with no text field fails as well.
  r = h.call("save_text_file", {{"name", "n"}});
  EXPECT_FALSE(r.ok);
}

}  // namespace
