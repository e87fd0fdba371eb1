/*
 * Implements the FtpClient directory commands: PWD, a CWD followed by LIST, MKD, RNFR/RNTO
 * renames, DELE, and recursive directory removal. Each public method holds lock_ for its whole
 * exchange and wraps any core::Error with a message naming the step. The helpers pwd,
 * read_listing, list_current_dir and delete_tree take no lock; in this file they are only called
 * from methods that already hold it. A listing goes from CWD to a data connection read into one
 * capped string, then to parse_listing, which turns each line into a FileEntry under the base
 * path, and finally to sorting.
 */
#include "transfer/ftp_client.h"

#include <mutex>
#include <string_view>

#include "core/error.h"
#include "transfer/ftp_client_internal.h"
#include "transfer/ftp_listing.h"
#include "transfer/mod.h"

namespace transfer {
namespace {

using ftp_detail::check_command_text;
using ftp_detail::kChunk;

// The path a 257 reply quotes, with doubled quotes undone.
std::optional<std::string> quoted_path(const std::string& text) {
  // Text before the first quote is ignored. Inside the quotes, two quotes in a row stand for one,
  // and a single quote ends the path. For 257 "/a ""b"" c" created the result is /a "b" c. A reply
  // with no closing quote yields nothing.
  auto open = text.find('"');
  if (open == std::string::npos) return std::nullopt;
  std::string out;
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] != '"') {
      out += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '"') {
      out += '"';
      ++i;
    } else {
      return out;
    }
  }
  return std::nullopt;
}

}  // namespace

// ---- directory operations ----

std::string FtpClient::pwd() {
  // Only code 257 counts as success, and a 257 whose text quotes no path is rejected as malformed.
  Reply r = command("PWD");
  if (r.code != 257) throw core::Error("FTP server replied: " + r.text);
  auto path = quoted_path(r.text);
  if (!path) throw core::Error("Malformed FTP PWD reply: " + r.text);
  return *path;
}

std::string FtpClient::home_dir() {
  std::lock_guard g(lock_);
  try {
    ensure_in_step();
    return pwd();
  } catch (core::Error& e) {
    // A failure in either step keeps its own message, with "FTP PWD failed" added as context.
    throw std::move(e).context("FTP PWD failed");
  }
}

// Changes into dir and stores in *base the directory the server reports, then returns the raw LIST
// text. base must point to a string.
std::string FtpClient::read_listing(const std::string& dir, std::string* base) {
  try {
    // CWD accepts both 250 and 200 as success.
    expect("CWD " + dir, {250, 200});
  } catch (core::Error& e) {
    throw std::move(e).context("FTP CWD to " + dir + " failed");
  }
  try {
    *base = pwd();
  } catch (const core::Error&) {
    // A failed PWD is not fatal: ensure_in_step runs again, and the entries are joined onto dir as
    // the caller gave it.
    ensure_in_step();
    *base = dir;
  }
  try {
    return list_current_dir();
  } catch (core::Error& e) {
    throw std::move(e).context("FTP LIST failed");
  }
}

std::string FtpClient::list_current_dir() {
  Data data = open_data("LIST", nullptr);
  std::string text;
  char buf[kChunk];
  try {
    for (;;) {
      std::size_t n = data.stream.read_some(buf, sizeof buf, rules());
      if (n == 0) break;
      // The check comes before the append, so text never grows past kMaxListingBytes, and a reply
      // that would exceed it fails instead of being cut short.
      if (text.size() + n > kMaxListingBytes) throw core::Error(listing_bytes_error("FTP"));
      text.append(buf, n);
    }
  } catch (...) {
    // Any failure, including the size limit, goes through abort_data. finish_data runs only after
    // the stream has ended normally.
    abort_data(data);
    throw;
  }
  finish_data(data, nullptr);
  return text;
}

namespace {
// Lines are split on '\n', and a last line with no newline is still parsed. Lines that
// parse_ftp_line rejects are skipped. The year is read once per listing. The cap is checked before
// each push, so the error comes with the entry after kMaxListingEntries.
std::vector<models::FileEntry> parse_listing(const std::string& text, const std::string& base) {
  std::vector<models::FileEntry> out;
  int year = current_utc_year();
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    std::string_view line(text.data() + at, (nl == std::string::npos ? text.size() : nl) - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    if (auto e = parse_ftp_line(line, base, year)) {
      if (out.size() == kMaxListingEntries) throw core::Error(listing_entries_error("FTP"));
      out.push_back(std::move(*e));
    }
  }
  return out;
}
}  // namespace

// A failure while checking the path or in ensure_in_step is reported as a CWD failure.
// read_listing adds its own context, so only the parse step gets "FTP LIST failed" here.
std::vector<models::FileEntry> FtpClient::list_dir(const std::string& path) {
  std::lock_guard g(lock_);
  try {
    check_command_text(path);
    ensure_in_step();
  } catch (core::Error& e) {
    throw std::move(e).context("FTP CWD to " + path + " failed");
  }
  std::string base;
  std::string text = read_listing(path, &base);
  std::vector<models::FileEntry> entries;
  try {
    entries = parse_listing(text, base);
  } catch (core::Error& e) {
    throw std::move(e).context("FTP LIST failed");
  }
  models::sort_file_entries(entries);
  return entries;
}

void FtpClient::mkdir(const std::string& path) {
  std::lock_guard g(lock_);
  try {
    check_command_text(path);
    // Either 257 or 250 counts as created.
    expect("MKD " + path, {257, 250});
  } catch (core::Error& e) {
    throw std::move(e).context("FTP MKD failed");
  }
}

void FtpClient::rename(const std::string& from, const std::string& to) {
  std::lock_guard g(lock_);
  try {
    check_command_text(from);
    check_command_text(to);
    // RNTO is sent only after RNFR gets 350; if RNFR is refused, nothing more is sent.
    expect("RNFR " + from, {350});
    expect("RNTO " + to, {250});
  } catch (core::Error& e) {
    throw std::move(e).context("FTP RENAME failed");
  }
}

void FtpClient::remove(const std::string& path, bool is_dir) {
  std::lock_guard g(lock_);
  if (!is_dir) {
    try {
      check_command_text(path);
      expect("DELE " + path, {250});
    } catch (core::Error& e) {
      throw std::move(e).context("FTP DELE failed");
    }
    return;
  }
  try {
    check_command_text(path);
    delete_tree(path);
  } catch (core::Error& e) {
    throw std::move(e).context("FTP recursive RMD failed");
  }
}

// Each level reads its whole listing before sending any delete, so all commands run with no data
// connection open. Children are removed first, depth first, and then CDUP steps out before RMD
// names the directory.
void FtpClient::delete_tree(const std::string& dir) {
  expect("CWD " + dir, {250, 200});
  // Every command names the path as given: servers that refuse PWD or report another form of the
  // path (a chroot, a symbolic link, a trailing slash) still remove the tree the user chose. The
  // listing comes from the directory CWD entered, and only names inside it are removed.
  std::string text = list_current_dir();
  for (const auto& e : parse_listing(text, dir)) {
    // A name holding '/' would point outside this directory once joined onto it, so the whole walk
    // stops before removing that entry.
    if (e.name.find('/') != std::string::npos)
      throw core::Error("FTP listing of " + dir + " names " + e.name + ", which is not inside it; removal stopped");
    check_command_text(e.path);
    // Any child's failure ends the whole walk; whatever was already removed stays removed.
    if (e.is_dir) delete_tree(e.path);
    else expect("DELE " + e.path, {250});
  }
  expect("CDUP", {200, 250});
  expect("RMD " + dir, {250});
}

}  // namespace transfer
