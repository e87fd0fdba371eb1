/*
 * Reads an SSH client config and the files it includes into a tree of directives, then turns each
 * explicitly named host alias into a saved-host payload or a skip reason. `config_hosts` builds
 * one `ConfigReader`, whose `load` opens a file through `open_config`, reads it within the
 * remaining byte budget and hands it to `parse_config_directives`; an `Include` line goes through
 * `include` and `expand_glob` back into `load`. The reader's include stack, file count, byte
 * budget and directive budget are shared by every file of one read, so the limits apply to the
 * whole tree and not to each file. When a root folder is given, each path opened or included must
 * resolve inside that folder. After reading, `explicit_host_aliases` lists the aliases and
 * `collect_alias_settings` resolves each one, with the first value found taking effect.
 */
#include "storage/ssh_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <tuple>
#include <system_error>

#include "core/error.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "storage/proxy_jump.h"

namespace storage {

namespace fs = std::filesystem;

namespace {

// Used by `Wildcard::compile`; the byte count is an upper bound on the number of code points,
// because each code point takes at least one byte.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    std::size_t len = core::utf8_decode(text, i, &cp);
    if (len == 0) {
      // A stray byte stands for itself, so matching stays total on any input.
      out.push_back(static_cast<unsigned char>(text[i]));
      ++i;
    } else {
      out.push_back(cp);
      i += len;
    }
  }
  return out;
}

// A `Class` token matches when the code point falls in any inclusive range, inverted when negated:
// with `[!a-c]`, 'b' is inside, so the result is false. `Any` returns false because `matches`
// handles stars before it calls this.
bool token_matches(const Wildcard::Token& t, char32_t c) {
  switch (t.kind) {
    case Wildcard::Token::Char:
      return t.c == c;
    case Wildcard::Token::One:
      return true;
    case Wildcard::Token::Class: {
      bool in = std::any_of(t.ranges.begin(), t.ranges.end(), [c](const auto& r) { return c >= r.first && c <= r.last; });
      return in != t.negated;
    }
    case Wildcard::Token::Any:
      break;
  }
  return false;
}

std::string format_limit(const char* before, std::size_t n, const char* after) {
  return std::string(before) + std::to_string(n) + after;
}

// Stops at the first code point that is not white space and also at an undecodable byte, which is
// kept in the result.
std::string_view skip_leading_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    std::size_t len = core::utf8_decode(s, i, &cp);
    if (len == 0 || !core::is_white_space(cp)) break;
    i += len;
  }
  return s.substr(i);
}

// ASCII case is ignored, so "None" and "NONE" also count.
bool is_none_value(std::string_view value) { return core::equals_ascii_ci(value, "none"); }

// Component-wise: is path inside (or equal to) folder? Both are lexically normal absolute paths.
std::optional<fs::path> relative_inside(const fs::path& path, const fs::path& folder) {
  // Only `path` is normalized. For example, `/r/a/../b.conf` inside folder `/r` becomes
  // `/r/b.conf` and yields `b.conf`; a path equal to the folder yields an empty relative path.
  fs::path p = path.lexically_normal();
  auto pi = p.begin();
  for (auto fi = folder.begin(); fi != folder.end(); ++fi, ++pi) {
    if (fi->empty()) continue;  // a trailing separator of the folder
    if (pi == p.end() || *pi != *fi) return std::nullopt;
  }
  fs::path rel;
  for (; pi != p.end(); ++pi) rel /= *pi;
  return rel;
}

// The plain-name components of a path relative to the root folder; `..` or a root leaves it.
std::vector<std::string> confined_components(const fs::path& rel) {
  // Empty and "." parts are dropped: "a/./b" gives {a, b}, while "../x" throws
  // `kIncludeOutsideFolder`.
  std::vector<std::string> out;
  for (const auto& part : rel) {
    std::string s = part.string();
    if (s.empty() || s == ".") continue;
    if (s == ".." || part.has_root_directory() || s == "/") throw core::Error(kIncludeOutsideFolder);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

// Tests bytes only: `]` or `!` alone does not make text a wildcard.
bool has_wildcard(std::string_view text) { return text.find_first_of("*?[") != std::string_view::npos; }

// Returns nullopt only for a `[` without a closing `]`. Inside brackets, a leading `!` or `^`
// negates the class, `]` is taken literally when it comes first, and `a-c` becomes one range.
std::optional<Wildcard> Wildcard::compile(std::string_view pattern) {
  Wildcard w;
  auto cps = code_points(pattern);
  for (std::size_t i = 0; i < cps.size(); ++i) {
    char32_t c = cps[i];
    if (c == '*') {
      // Runs of stars are one star; it keeps backtracking linear per star.
      if (w.tokens_.empty() || w.tokens_.back().kind != Token::Any) w.tokens_.push_back({Token::Any});
    } else if (c == '?') {
      w.tokens_.push_back({Token::One});
    } else if (c == '[') {
      Token t{Token::Class};
      std::size_t j = i + 1;
      if (j < cps.size() && (cps[j] == '!' || cps[j] == '^')) {
        t.negated = true;
        ++j;
      }
      bool first = true, closed = false;
      while (j < cps.size()) {
        // `first` lets a `]` directly after `[` (or after `[!`) be a member instead of the closing
        // bracket.
        if (cps[j] == ']' && !first) {
          closed = true;
          break;
        }
        first = false;
        char32_t lo = cps[j], hi = cps[j];
        // A `-` right before `]` is literal: `[a-]` holds 'a' and '-'.
        if (j + 2 < cps.size() && cps[j + 1] == '-' && cps[j + 2] != ']') {
          hi = cps[j + 2];
          j += 2;
        }
        // A reversed range such as `z-a` is dropped, so a class can end up with no ranges and then
        // match nothing, or anything when negated.
        if (lo <= hi) t.ranges.push_back({lo, hi});
        ++j;
      }
      if (!closed) return std::nullopt;
      w.tokens_.push_back(std::move(t));
      // `j` rests on the closing `]`, and the loop's `++i` moves past it.
      i = j;
    } else {
      w.tokens_.push_back({Token::Char, c});
    }
  }
  return w;
}

// Greedy matching that backtracks only to the most recent star. For example, `*.conf` against
// `a.b.conf`: the star first takes nothing, and each mismatch lets it absorb one more character,
// until the star covers `a.b` and `.conf` matches the rest.
bool Wildcard::matches(std::string_view text, bool file_name) const {
  // Walks the UTF-8 text in place: this runs once per Host pattern per alias, so no copies.
  auto step = [&](std::size_t at, char32_t* cp) -> std::size_t {
    std::size_t len = core::utf8_decode(text, at, cp);
    if (len == 0) {
      *cp = static_cast<unsigned char>(text[at]);
      len = 1;
    }
    return len;
  };
  // For file names, a leading dot is matched only by a literal first token, so `*`, `?` and
  // classes skip hidden entries.
  if (file_name && text.starts_with('.') && (tokens_.empty() || tokens_[0].kind != Token::Char)) return false;
  std::size_t t = 0, i = 0, star = std::string::npos, star_i = 0;
  while (i < text.size()) {
    char32_t c;
    std::size_t len = step(i, &c);
    // Recording a star consumes no character; the next pass tries the following token at the same
    // position.
    if (t < tokens_.size() && tokens_[t].kind == Token::Any) {
      star = t++;
      star_i = i;
    } else if (t < tokens_.size() && token_matches(tokens_[t], c)) {
      ++t;
      i += len;
    } else if (star != std::string::npos) {
      t = star + 1;
      char32_t skipped;
      star_i += step(star_i, &skipped);
      i = star_i;
    } else {
      return false;
    }
  }
  while (t < tokens_.size() && tokens_[t].kind == Token::Any) ++t;
  return t == tokens_.size();
}

// Any number of leading `!` negates the pattern. The pattern is compiled in lowercase, so alias
// matching is case-insensitive for ASCII. A word with an unclosed bracket yields nullopt and is
// dropped by the caller.
std::optional<HostPattern> HostPattern::parse(std::string_view word) {
  HostPattern p;
  std::string_view rest = word;
  p.negated = !rest.empty() && rest.front() == '!';
  while (!rest.empty() && rest.front() == '!') rest.remove_prefix(1);
  auto compiled = Wildcard::compile(core::ascii_lower(rest));
  if (!compiled) return std::nullopt;
  p.pattern = std::move(*compiled);
  // `literal` keeps the word's own spelling: `Web1` gets literal "Web1" and pattern "web1". A
  // negated word or one with wildcard characters has no literal.
  if (!p.negated && !has_wildcard(word)) p.literal = std::string(word);
  return p;
}

std::vector<std::string> split_config_arguments(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    std::size_t len = core::utf8_decode(text, i, &cp);
    if (len == 0) {
      current.push_back(text[i]);
      ++i;
      continue;
    }
    // Testing the next byte is enough, because every escapable character is a single ASCII byte.
    if (cp == '\\' && i + 1 < text.size()) {
      char next = text[i + 1];
      if (next == '\t' || next == ' ' || next == '"' || next == '#') {
        current.push_back(next);
        i += 2;
        continue;
      }
      current.push_back('\\');
      ++i;
      continue;
    }
    if (cp == '"') {
      quoted = !quoted;
    } else if (!quoted && core::is_white_space(cp)) {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else if (!quoted && cp == '#') {
      break;
    } else {
      current.append(text.substr(i, len));
    }
    i += len;
  }
  // A token still inside an unterminated quote is dropped, and `""` produces no token because
  // `current` stays empty.
  if (!current.empty() && !quoted) out.push_back(std::move(current));
  return out;
}

// Substitutes each `${NAME}`: with HOME=/h, `${HOME}/x` becomes `/h/x`. Returns nullopt for an
// unclosed brace, an unset variable or a value that is not valid UTF-8. A bare `$` is copied
// unchanged.
std::optional<std::string> expand_env_vars(std::string_view text, const core::Environment& env) {
  std::string out;
  std::size_t i = 0;
  for (;;) {
    std::size_t start = text.find("${", i);
    if (start == std::string_view::npos) break;
    std::size_t end = text.find('}', start + 2);
    if (end == std::string_view::npos) return std::nullopt;
    auto value = env.get(std::string(text.substr(start + 2, end - start - 2)));
    if (!value || !core::is_valid_utf8(*value)) return std::nullopt;
    out.append(text.substr(i, start - i));
    out += *value;
    i = end + 1;
  }
  out.append(text.substr(i));
  return out;
}

// Only a `~/` or `~\` prefix expands; a bare `~` or `~name` stays literal.
fs::path expand_home_path(std::string_view text, const fs::path& home) {
  if (text.size() >= 2 && text[0] == '~' && (text[1] == '/' || text[1] == '\\')) return home / std::string(text.substr(2));
  return fs::path(std::string(text));
}

ConfigReader::ConfigReader(fs::path home, std::optional<fs::path> root, const core::Environment& env)
    : home_(std::move(home)), root_(std::move(root)), env_(env) {}

struct ConfigReader::Opened {
  core::UniqueFd fd;  // empty: the file does not exist and that is no error
};

// Without a root folder this always returns nullopt. Otherwise it returns the root and the path
// relative to it.
std::optional<std::pair<fs::path, fs::path>> ConfigReader::within_allowed(const fs::path& path) const {
  if (!root_) return std::nullopt;
  if (auto rel = relative_inside(path, *root_)) return std::make_pair(*root_, std::move(*rel));
  return std::nullopt;
}

// With a root folder a symbolic link is followed when the whole resolved path stays inside the
// folder the user picked. The resolved path is then opened one component at a time from that
// folder's descriptor, refusing every link, so a link swapped in after the check is refused by the
// open itself. O_NONBLOCK keeps a FIFO from holding the open;
// fstat refuses it.
ConfigReader::Opened ConfigReader::open_config(const fs::path& path) {
  const std::string shown = path.string();
  auto cannot_open = [&](int err) { return core::os_error(err).context("Cannot open SSH config " + shown); };
  constexpr int kFileFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  // Without a root, only a missing file is treated as absent; any other open error throws.
  if (!root_) {
    int fd = ::open(path.c_str(), kFileFlags);
    if (fd < 0) {
      if (errno == ENOENT) return {};
      throw cannot_open(errno);
    }
    return {core::UniqueFd(fd)};
  }
  // Relative paths are taken from the root. The lexical check runs first, so a path that names a
  // place outside the folder is refused as outside even when it does not exist.
  fs::path absolute = path.is_absolute() ? path : *root_ / path;
  if (!within_allowed(absolute)) throw core::Error(kIncludeOutsideFolder);
  std::error_code ec;
  fs::path resolved = fs::canonical(absolute, ec);
  if (ec) throw cannot_open(ec.value());
  auto inside = within_allowed(resolved);
  if (!inside) throw core::Error(kIncludeOutsideFolder);
  auto parts = confined_components(inside->second);
  // No components means the path resolved to the root folder itself.
  if (parts.empty()) throw cannot_open(EISDIR);
  core::UniqueFd dir(::open(inside->first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) throw cannot_open(errno);
  for (std::size_t k = 0; k < parts.size(); ++k) {
    bool last = k + 1 == parts.size();
    // Intermediate components must open as directories and the last one with the file flags; none
    // of them may be a symbolic link.
    int flags = last ? (kFileFlags | O_NOFOLLOW) : (O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int fd = ::openat(dir.get(), parts[k].c_str(), flags);
    if (fd < 0) {
      int err = errno;
      // When an open fails because a component is now a link, the error reported is the
      // outside-folder one rather than the OS error.
      struct stat st {};
      if (::fstatat(dir.get(), parts[k].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        throw core::Error(kIncludeOutsideFolder);
      throw cannot_open(err);
    }
    // Each descriptor replaces its parent's, so the final one left in `dir` is the file.
    dir.reset(fd);
  }
  return {std::move(dir)};
}

// The checks run in this order: cycle, depth, file count, regular file, size, UTF-8. The counters
// change only after a file passes them all.
std::vector<Directive> ConfigReader::load(const fs::path& path) {
  const std::string shown = path.string();
  Opened opened = open_config(path);
  if (!opened.fd) return {};
  struct stat st {};
  if (::fstat(opened.fd.get(), &st) != 0) throw core::os_error(errno);
  // A file is identified by device and inode, so the same file reached under different spellings
  // is still seen as a cycle.
  std::pair<std::uint64_t, std::uint64_t> id{st.st_dev, st.st_ino};
  if (std::find(stack_.begin(), stack_.end(), id) != stack_.end())
    throw core::Error("Circular SSH config Include at " + shown);
  if (stack_.size() >= kConfigDepthLimit) throw core::Error(format_limit("SSH config Include depth exceeds ", kConfigDepthLimit, ""));
  if (files_read_ >= kConfigFileLimit)
    throw core::Error(format_limit("SSH config exceeds ", kConfigFileLimit, " included files"));
  if (!S_ISREG(st.st_mode)) throw core::Error("SSH config is not a regular file: " + shown);

  // Never more than one byte past what is left, so an oversized file is never read whole.
  std::string text;
  // With 100 bytes left and a 500-byte file, the buffer stops at 101 bytes, `got` is 101 and the
  // size error is thrown.
  const std::size_t cap = bytes_left_ + 1;
  // The extra byte lets a read return 0 at end of file without a resize; if the file grew since
  // `fstat`, the buffer doubles plus 4096, up to the cap.
  text.resize(std::min<std::size_t>(cap, static_cast<std::size_t>(st.st_size) + 1));
  std::size_t got = 0;
  for (;;) {
    if (got == text.size()) {
      if (text.size() >= cap) break;
      text.resize(std::min(cap, text.size() * 2 + 4096));
    }
    ssize_t n = ::read(opened.fd.get(), text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw core::os_error(errno).context("Cannot read SSH config " + shown);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  if (got > bytes_left_) throw core::Error(kConfigSizeLimit);
  if (!core::is_valid_utf8(text))
    throw core::Error("stream did not contain valid UTF-8").context("Cannot read SSH config " + shown);

  ++files_read_;
  bytes_left_ -= got;
  std::string_view body = text;
  while (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  stack_.push_back(id);
  // The guard pops this file's identity even if parsing throws, while nested loads see it on the
  // stack.
  struct Pop {
    std::vector<std::pair<std::uint64_t, std::uint64_t>>& s;
    ~Pop() { s.pop_back(); }
  } pop{stack_};
  return parse_config_directives(body);
}

// Blank and `#` lines are free, but every other line counts against the directive budget shared by
// all files, including lines with unknown keywords that are then dropped.
std::vector<Directive> ConfigReader::parse_config_directives(std::string_view text) {
  std::vector<Directive> out;
  for (std::string_view line : core::split_lines(text)) {
    line = skip_leading_space(line);
    if (line.empty() || line.front() == '#') continue;
    if (directives_left_ == 0)
      throw core::Error(format_limit("SSH config exceeds ", kConfigDirectiveLimit, " directives"));
    --directives_left_;

    std::size_t k = 0;
    while (k < line.size()) {
      char32_t cp;
      std::size_t len = core::utf8_decode(line, k, &cp);
      // An undecodable byte becomes part of the keyword instead of ending it.
      if (len == 0) len = 1;
      else if (cp == '=' || core::is_white_space(cp)) break;
      k += len;
    }
    std::string keyword = core::ascii_lower(line.substr(0, k));
    std::string_view rest = line.substr(k);
    // Accepts `Port 22`, `Port=22` and `Port = 22`: for `Port = 22`, the keyword is "port" and
    // `rest` is " 22".
    if (auto after = skip_leading_space(rest); after.starts_with('=')) rest = after.substr(1);

    if (keyword == "include") {
      auto included = include(rest);
      out.insert(out.end(), std::make_move_iterator(included.begin()), std::make_move_iterator(included.end()));
    } else if (keyword == "host") {
      Directive d{Directive::Host};
      for (const auto& word : split_config_arguments(rest))
        if (auto p = HostPattern::parse(word)) d.patterns.push_back(std::move(*p));
      out.push_back(std::move(d));
    } else if (keyword == "match") {
      // Only the position of a Match is recorded; its conditions are not parsed.
      out.push_back(Directive{Directive::Match});
    } else if (keyword == "user" || keyword == "port" || keyword == "hostname" || keyword == "proxyjump" ||
               keyword == "identityfile" || keyword == "proxycommand") {
      auto tokens = split_config_arguments(rest);
      if (tokens.empty()) continue;
      Directive d{Directive::Setting, keyword};
      // Tokens are joined with single spaces after quotes and escapes are removed.
      for (std::size_t t = 0; t < tokens.size(); ++t) d.value += (t ? " " : "") + tokens[t];
      out.push_back(std::move(d));
    }
  }
  return out;
}

// Each argument becomes one Include directive. An argument whose variables cannot be expanded
// stays as an empty Include and is not an error.
std::vector<Directive> ConfigReader::include(std::string_view arguments) {
  std::vector<Directive> out;
  for (const auto& token : split_config_arguments(arguments)) {
    Directive d{Directive::Include};
    auto expanded = expand_env_vars(token, env_);
    if (!expanded) {
      out.push_back(std::move(d));
      continue;
    }
    fs::path p = expand_home_path(*expanded, home_);
    fs::path base;
    std::vector<std::string> parts;
    if (root_) {
      fs::path rel = p;
      base = *root_;
      if (p.is_absolute()) {
        auto inside = within_allowed(p);
        if (!inside) throw core::Error(kIncludeOutsideFolder);
        std::tie(base, rel) = std::move(*inside);
      }
      parts = confined_components(rel);
    } else {
      // Without a root, relative includes are looked up under `~/.ssh` and absolute ones from `/`.
      base = p.is_absolute() ? fs::path("/") : home_ / ".ssh";
      for (const auto& part : p.relative_path()) parts.push_back(part.string());
    }
    // The wildcard test runs on the expanded text, so a wildcard that comes from a variable is
    // globbed too. Each match gets its own nested Include.
    if (has_wildcard(*expanded)) {
      for (const auto& match : expand_glob(base, parts)) {
        Directive nested{Directive::Include};
        nested.included = load(match);
        d.included.push_back(std::move(nested));
      }
    } else {
      fs::path literal = base;
      for (const auto& part : parts) literal /= part;
      d.included = load(literal);
    }
    out.push_back(std::move(d));
  }
  return out;
}

// Expands one component at a time over all candidate paths. Literal components are appended
// without checking that they exist. `**` is reduced to `*`, so matching never descends more than
// one level per component.
std::vector<fs::path> ConfigReader::expand_glob(const fs::path& base, const std::vector<std::string>& components) {
  std::vector<fs::path> current{base};
  for (std::size_t k = 0; k < components.size(); ++k) {
    std::string part = components[k];
    for (std::size_t at; (at = part.find("**")) != std::string::npos;) part.replace(at, 2, "*");
    std::vector<fs::path> next;
    if (!has_wildcard(part)) {
      for (auto& c : current) next.push_back(c / part);
    } else {
      auto pattern = Wildcard::compile(part);
      if (!pattern)
        throw core::Error("Pattern syntax error near position " + std::to_string(part.find('[')) + ": unclosed [")
            .context("Invalid SSH config Include glob");
      for (const auto& dir : current) {
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) {
          // A candidate that is missing or not a folder simply yields no matches.
          if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) continue;
          throw core::Error(ec.message());
        }
        for (; it != fs::directory_iterator(); it.increment(ec)) {
          if (ec) throw core::Error(ec.message());
          std::string name = it->path().filename().string();
          if (!pattern->matches(name, true)) continue;
          // A linked folder is walked into wherever it leads: a file matched below it is loaded
          // like any other, and one outside the picked folder ends the read with its error.
          next.push_back(it->path());
        }
      }
    }
    current = std::move(next);
  }
  // Sorting by native bytes gives a fixed load order. The cap is applied before non-files are
  // filtered out, so a non-file match also takes a slot.
  std::sort(current.begin(), current.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  if (current.size() > kConfigGlobMatchLimit) current.resize(kConfigGlobMatchLimit);
  std::vector<fs::path> out;
  for (auto& c : current) {
    std::error_code ec;
    // Following links, with any error counted as not a regular file.
    if (fs::is_regular_file(c, ec)) out.push_back(std::move(c));
  }
  return out;
}

namespace {

// Walks includes depth-first in file order. Only literal patterns count. Aliases are deduplicated
// by ASCII lowercase, and the first spelling is kept.
void collect_aliases(const std::vector<Directive>& directives, std::vector<std::string>& out, std::set<std::string>& seen) {
  for (const auto& d : directives) {
    if (d.kind == Directive::Include) {
      collect_aliases(d.included, out, seen);
    } else if (d.kind == Directive::Host) {
      for (const auto& p : d.patterns)
        if (p.literal && seen.insert(core::ascii_lower(*p.literal)).second) out.push_back(*p.literal);
    }
  }
}

}  // namespace

std::vector<std::string> explicit_host_aliases(const std::vector<Directive>& directives) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  collect_aliases(directives, out, seen);
  return out;
}

// The first value found for each setting wins. Settings before any Host apply to every alias, and
// a Match turns settings off until the next Host. Whichever of ProxyJump and ProxyCommand appears
// first fills `proxy`. An included file starts with `applies` true, and its Host lines leave the
// caller's state alone.
void collect_alias_settings(const std::vector<Directive>& directives, std::string_view alias_lower, AliasSettings& out) {
  bool applies = true;
  for (const auto& d : directives) {
    switch (d.kind) {
      case Directive::Setting: {
        if (!applies) break;
        std::optional<std::string>* slot = nullptr;
        if (d.keyword == "hostname") slot = &out.hostname;
        else if (d.keyword == "user") slot = &out.user;
        else if (d.keyword == "port") slot = &out.port;
        else if (d.keyword == "identityfile") slot = &out.identity_file;
        if (slot) {
          if (!*slot) *slot = d.value;
        } else if (!out.proxy) {
          out.proxy = std::make_pair(d.keyword, d.value);
        }
        break;
      }
      case Directive::Include:
        if (applies) collect_alias_settings(d.included, alias_lower, out);
        break;
      case Directive::Host: {
        bool positive = false, negative = false, literal_hit = false;
        for (const auto& p : d.patterns) {
          // A literal pattern matches its own text only, ASCII case aside; compared as text, since
          // this runs once per pattern per alias and most patterns of a large file are literal.
          bool hit = p.literal ? core::equals_ascii_ci(*p.literal, alias_lower) : p.pattern.matches(alias_lower);
          if (!hit) continue;
          (p.negated ? negative : positive) = true;
          literal_hit = literal_hit || p.literal.has_value();
        }
        // `Host web !web` has both a positive and a negative hit, so it does not apply.
        applies = positive && !negative;
        // `seen` requires an applying Host that names the alias literally; a wildcard hit alone
        // does not mark it.
        if (applies && literal_hit) out.seen = true;
        break;
      }
      case Directive::Match:
        applies = false;
        break;
    }
  }
}

ConfigHosts config_hosts(const fs::path& config, const fs::path& home, const std::string& default_user,
                         const std::optional<fs::path>& root, const core::Environment& env) {
  ConfigReader reader(home, root, env);
  auto directives = reader.load(config);
  auto aliases = explicit_host_aliases(directives);
  // The alias limit is checked before any alias is resolved.
  if (aliases.size() > kConfigAliasLimit)
    throw core::Error(format_limit("SSH config exceeds ", kConfigAliasLimit, " explicit hosts"));
  ConfigHosts result;
  for (const auto& alias : aliases) {
    AliasSettings s;
    collect_alias_settings(directives, core::ascii_lower(alias), s);
    auto skip = [&](ConfigSkip reason) { result.skipped_aliases.emplace_back(alias, reason); };
    // Skips are checked in this order: not named, a ProxyCommand other than none, a ProxyJump that
    // does not normalize, then a bad port.
    if (!s.seen) {
      skip(ConfigSkip::NotNamed);
      continue;
    }
    std::optional<std::string> jump;
    if (s.proxy && s.proxy->first == "proxycommand" && !is_none_value(s.proxy->second)) {
      skip(ConfigSkip::ProxyCommand);
      continue;
    }
    if (s.proxy && s.proxy->first == "proxyjump") {
      try {
        jump = normalize_proxy_jump(s.proxy->second);
      } catch (const core::Error&) {
        skip(ConfigSkip::ProxyJump);
        continue;
      }
    }
    std::uint16_t port = 22;
    if (s.port) {
      auto parsed = parse_config_port(*s.port);
      if (!parsed) {
        skip(ConfigSkip::Port);
        continue;
      }
      port = *parsed;
    }
    models::SaveHostPayload p;
    p.label = alias;
    p.group = kSshConfigGroup;
    p.protocol = models::HostProtocol::Ssh;
    std::string host = s.hostname.value_or(alias);
    // The search resumes after the inserted alias, so an alias containing "%h" is not expanded
    // again; with alias `web`, `%h.example.com` gives `web.example.com`.
    for (std::size_t at = 0; (at = host.find("%h", at)) != std::string::npos; at += alias.size())
      host.replace(at, 2, alias);
    p.host = std::move(host);
    p.port = port;
    p.username = s.user.value_or(default_user);
    // Identity files are used only without a root folder. "none", or a file whose variables cannot
    // be expanded, leaves no key, and the host falls back to agent auth.
    if (!root && s.identity_file && !is_none_value(*s.identity_file)) {
      if (auto expanded = expand_env_vars(*s.identity_file, env))
        p.private_key_path = expand_home_path(*expanded, home).string();
    }
    p.auth_type = p.private_key_path ? models::AuthType::Key : models::AuthType::Agent;
    p.proxy_jump = std::move(jump);
    p.color_tag = kSshConfigColor;
    result.hosts.push_back(std::move(p));
  }
  // Counts every skipped alias.
  result.skipped = aliases.size() - result.hosts.size();
  return result;
}

namespace {

// HOME must be set and absolute, or there is no home.
std::optional<fs::path> home_of(const core::Environment& env) {
  auto home = env.get("HOME");
  if (!home || home->empty() || (*home)[0] != '/') return std::nullopt;
  return fs::path(*home);
}

}  // namespace

// A missing `~/.ssh/config` yields an empty list, and the skip details are discarded.
std::vector<models::SaveHostPayload> parse_ssh_config_hosts(const core::Environment& env) {
  auto home = home_of(env);
  if (!home) return {};
  return config_hosts(*home / ".ssh" / "config", *home, default_ssh_user(env), std::nullopt, env).hosts;
}

// The canonical parent folder of the chosen file becomes the root that confines all includes; when
// HOME is unusable, that folder also stands in for home.
ConfigHosts parse_ssh_config_file(const fs::path& path, const core::Environment& env) {
  fs::path parent = path.parent_path();
  if (parent.empty()) throw core::Error("Missing SSH config directory");
  std::error_code ec;
  fs::path root = fs::canonical(parent, ec);
  if (ec) throw core::Error(ec.message());
  fs::path home = home_of(env).value_or(root);
  return config_hosts(root / path.filename(), home, default_ssh_user(env), root, env);
}

}  // namespace storage
