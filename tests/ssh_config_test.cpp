/*
 * Exercises the SSH config reader from raw text up to host payloads. A line is tokenized, Wildcard
 * and HostPattern decide which Host blocks apply, and a ConfigReader turns text or a file tree
 * into directives, following Include lines. Per-alias values and the list of named hosts are then
 * taken from those directives. config_hosts and parse_ssh_config_file build host payloads and
 * record skipped aliases with a reason. The fixture tests build real folders, links, FIFOs and
 * oversized files in a temporary directory to pin down the Include rules: depth, cycles,
 * confinement to the picked folder, glob order, and the file, byte, directive and alias limits.
 */
#include "storage/ssh_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/error.h"
#include "storage_test_support.h"

namespace fs = std::filesystem;
using storage::AliasSettings;
using storage::ConfigReader;
using storage::Directive;
using storage_test::error_of;
using storage_test::TempDir;
using storage_test::write_file;

namespace {

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  write_file(p, text);
}

// The values that apply to an alias in a configuration text parsed on its own.
AliasSettings settings_of(const std::string& text, const std::string& alias) {
  // An empty environment, a home that does not exist and no picked folder, so the result depends
  // on the text alone.
  core::MapEnvironment env;
  ConfigReader reader("/nonexistent-home", std::nullopt, env);
  AliasSettings s;
  storage::collect_alias_settings(reader.parse_config_directives(text), alias, s);
  return s;
}

}  // namespace

// Quotes group words and vanish, and an empty pair gives no token. A backslash escapes a space,
// quote or hash, but it is kept before other letters and when alone at the end. A hash starts a
// comment even inside a word. An unclosed quote drops itself and everything after it. Tabs and the
// no-break space U+00A0 separate tokens as spaces do.
TEST(SshConfigTokenizer, splits_quotes_escapes_and_comments) {
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  } cases[] = {
      {R"("my host" other)", {"my host", "other"}},
      {R"(a\ b)", {"a b"}},
      {R"(example.com # comment)", {"example.com"}},
      {R"(a#b)", {"a"}},
      {R"("a#b" c)", {"a#b", "c"}},
      {R"(\"q\" \#x)", {"\"q\"", "#x"}},
      {R"(a\nb \)", {"a\\nb", "\\"}},
      {R"("unclosed)", {}},
      {R"(kept "unclosed tail)", {"kept"}},
      {R"("" x "")", {"x"}},
      {"\t a\u00a0b  ", {"a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(storage::split_config_arguments(c.text), c.tokens) << c.text;
}

// Matching covers the whole alias: "web?" takes "web1" but not "web12". A ? consumes one UTF-8
// character, so "é?" matches the four bytes of "éé". A ] right after [ is a member, so "[]x]"
// matches "]"; [! and [^ both negate.
TEST(SshConfigPatterns, host_patterns_match_whole_alias_and_refuse_unclosed_classes) {
  struct Case {
    std::string pattern, text;
    bool match;
  } cases[] = {
      {"*.example.com", "a.example.com", true}, {"*.example.com", "example.com", false},
      {"web?", "web1", true},                   {"web?", "web12", false},
      {"db[0-9]", "db7", true},                 {"db[!0-9]", "db7", false},
      {"db[^a]", "dbb", true},                  {"[]x]", "]", true},
      {"a*b*c", "axxbyyc", true},               {"a*b*c", "axxbyy", false},
      {"", "", true},                           {"é?", "éé", true},
  };
  for (const auto& c : cases) {
    auto w = storage::Wildcard::compile(c.pattern);
    ASSERT_TRUE(w) << c.pattern;
    EXPECT_EQ(w->matches(c.text), c.match) << c.pattern << " / " << c.text;
  }
  // Unclosed classes fail to compile. In "x[]" the ] is a member, so that class never closes
  // either.
  for (std::string bad : {"[", "db[0-9", "[!", "x[]"}) EXPECT_FALSE(storage::Wildcard::compile(bad)) << bad;

  // With the second argument true, a leading dot is matched only by a pattern that spells it out.
  auto hidden = storage::Wildcard::compile("*");
  EXPECT_FALSE(hidden->matches(".secret", true));
  EXPECT_TRUE(hidden->matches(".secret", false));
  EXPECT_TRUE(storage::Wildcard::compile(".*")->matches(".secret", true));

  // A doubled ! still gives a negated pattern with no literal spelling, and it matches the
  // lower-case host.
  auto p = storage::HostPattern::parse("!!Bad.Example.com");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->negated);
  EXPECT_FALSE(p->literal);
  EXPECT_TRUE(p->pattern.matches("bad.example.com"));
  // Only a plain word keeps its spelling as the literal; wildcards give none, and a pattern that
  // cannot compile is refused outright.
  EXPECT_EQ(storage::HostPattern::parse("Web")->literal, "Web");
  EXPECT_FALSE(storage::HostPattern::parse("b*")->literal);
  EXPECT_FALSE(storage::HostPattern::parse("db[1"));
}

TEST(SshConfigDirectives, keywords_equals_forms_and_first_value_wins) {
  // Keywords match in any case, and "=" may join keyword and value with or without spaces. CRLF
  // endings are accepted, several value words are joined by one space, and the first value of a
  // setting wins over later blocks.
  EXPECT_EQ(settings_of("Host foo\n HostName a\n", "foo").hostname, "a");
  EXPECT_EQ(settings_of("Host=foo\nHostName=a\n", "foo").hostname, "a");
  EXPECT_EQ(settings_of("HOST = foo\r\n  hostname = a b\r\n", "foo").hostname, "a b");
  EXPECT_EQ(settings_of("Host foo\nUser u1\nHost *\nUser u2\n", "foo").user, "u1");
  EXPECT_EQ(settings_of("Host foo\nHostName example.com # comment\n", "foo").hostname, "example.com");
  EXPECT_FALSE(settings_of("Host foo\nUser \"never closed\n", "foo").user);

  // ProxyJump and ProxyCommand share one slot, stored with the lower-case keyword; whichever comes
  // first wins.
  auto jump = settings_of("Host foo\nProxyJump j1\nProxyJump j2\n", "foo");
  EXPECT_EQ(jump.proxy, std::make_pair(std::string("proxyjump"), std::string("j1")));
  auto command = settings_of("Host foo\nProxyCommand nc %h %p\nProxyJump j1\n", "foo");
  EXPECT_EQ(command.proxy, std::make_pair(std::string("proxycommand"), std::string("nc %h %p")));

  // The negated pattern vetoes the block for bad.example.com even though the wildcard matches it.
  const std::string negated = "Host *.example.com !bad.example.com\nUser blocked\n";
  EXPECT_FALSE(settings_of(negated, "bad.example.com").user);
  EXPECT_EQ(settings_of(negated, "good.example.com").user, "blocked");

  // Settings under Match are never applied. The port comes from the later Host block and HostName
  // stays unset, yet the alias counts as seen.
  auto match = settings_of("Host foo\nUser u\nMatch host foo\nPort 2222\nHostName m\nHost foo\nPort 22\n", "foo");
  EXPECT_EQ(match.port, "22");
  EXPECT_FALSE(match.hostname);
  EXPECT_TRUE(match.seen);

  // A Host line with no patterns matches nothing.
  EXPECT_FALSE(settings_of("Host\nUser u\n", "foo").user);
}

TEST(SshConfigDirectives, directive_limit_counts_every_kept_or_ignored_line) {
  core::MapEnvironment env;
  std::string text;
  // Exactly kConfigDirectiveLimit unknown keywords fill the limit. The blank and comment lines
  // appended after them are not counted, and one more directive of any kind fails.
  for (std::size_t i = 0; i < storage::kConfigDirectiveLimit; ++i) text += "Unknown x\n";
  text += "\n# comments do not count\n";
  ConfigReader ok("/h", std::nullopt, env);
  EXPECT_NO_THROW(ok.parse_config_directives(text));
  ConfigReader over("/h", std::nullopt, env);
  EXPECT_EQ(error_of([&] { over.parse_config_directives(text + "Host one-too-many\n"); }),
            "SSH config exceeds 16384 directives");
}

TEST(SshConfigDirectives, aliases_are_literal_words_first_spelling_wins) {
  core::MapEnvironment env;
  ConfigReader reader("/h", std::nullopt, env);
  // Only plain words count: b* and d? are wildcards, !x is negated and Match adds none. web
  // repeats Web in another case, so the first spelling stays.
  auto d = reader.parse_config_directives("Host a b* c\nHost Web\nMatch all\nHost web !x d?\n");
  EXPECT_EQ(storage::explicit_host_aliases(d), (std::vector<std::string>{"a", "c", "Web"}));
}

TEST(SshConfigEnv, expands_references_all_or_nothing) {
  core::MapEnvironment env;
  env.values["A"] = "one";
  env.values["BAD"] = "\xff";
  // ${A} is replaced at each occurrence, while a bare $z is left as written. An unclosed brace, an
  // unset name or the value stored under BAD fails the whole string.
  EXPECT_EQ(storage::expand_env_vars("x${A}y$z${A}", env), "xoney$zone");
  EXPECT_FALSE(storage::expand_env_vars("${A", env));
  EXPECT_FALSE(storage::expand_env_vars("${MISSING}", env));
  EXPECT_FALSE(storage::expand_env_vars("${BAD}", env));
  // Only the "~/" form is expanded; "~user" and a bare "~" are returned as written.
  EXPECT_EQ(storage::expand_home_path("~/k", "/home/u"), fs::path("/home/u/k"));
  EXPECT_EQ(storage::expand_home_path("~user/k", "/home/u"), fs::path("~user/k"));
  EXPECT_EQ(storage::expand_home_path("~", "/home/u"), fs::path("~"));
}

// One tree for the file-system rules: a picked folder with includes, and things around it.
class SshConfigTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder is canonicalized so expected paths match the resolved paths in error
    // messages. SUB feeds the ${SUB} include tests.
    root = fs::canonical(tmp.path()) / "picked";
    fs::create_directories(root);
    env.values["SUB"] = "conf.d";
  }
  std::vector<Directive> load_picked(const std::string& main_text) {
    put(root / "config", main_text);
    // Each call rewrites root/config and reads it with a fresh reader, using tmp/home as the home
    // and root as the picked folder.
    ConfigReader reader(tmp.path() / "home", root, env);
    return reader.load(root / "config");
  }
  std::string picked_error(const std::string& main_text) {
    return error_of([&] { load_picked(main_text); });
  }
  // A chain config -> c1 -> ... -> c{n-1}: n files in all.
  void chain(int n) {
    // For n = 16 this writes c1 to c15, each including the next, with c15 holding Host deep.
    for (int i = 1; i < n; ++i)
      put(root / ("c" + std::to_string(i)), i + 1 < n ? "Include c" + std::to_string(i + 1) + "\n" : "Host deep\n");
  }

  TempDir tmp;
  fs::path root;
  core::MapEnvironment env;
};

TEST_F(SshConfigTree, include_chain_of_sixteen_loads_and_seventeen_fails) {
  chain(16);
  auto d = load_picked("Include c1\n");
  EXPECT_EQ(storage::explicit_host_aliases(d), std::vector<std::string>{"deep"});
  chain(17);
  EXPECT_EQ(picked_error("Include c1\n"), "SSH config Include depth exceeds 16");
}

TEST_F(SshConfigTree, cycles_are_refused_naming_the_path_as_written) {
  // The cycle is reported at the file reached a second time, a and then config itself, under the
  // name used to include it.
  put(root / "a", "Include ./b\n");
  put(root / "b", "Include a\n");
  EXPECT_EQ(picked_error("Include a\n"), "Circular SSH config Include at " + (root / "a").string());
  EXPECT_EQ(picked_error("Include config\n"), "Circular SSH config Include at " + (root / "config").string());
}

TEST_F(SshConfigTree, includes_stay_inside_the_picked_folder) {
  put(tmp.path() / "outside", "Host escaped\n");
  fs::create_symlink(tmp.path() / "outside", root / "link");
  fs::create_directories(root / "sub");
  fs::create_directory_symlink(tmp.path(), root / "sub" / "up");
  const std::string outside = storage::kIncludeOutsideFolder;
  // Each of these escapes fails: a parent reference, an absolute path elsewhere, a .. placed after
  // a subfolder, a link to a file outside, and a linked folder leading up.
  EXPECT_EQ(picked_error("Include ../outside\n"), outside);
  EXPECT_EQ(picked_error("Include /etc/ssh/ssh_config\n"), outside);
  EXPECT_EQ(picked_error("Include conf.d/../../outside\n"), outside);
  EXPECT_EQ(picked_error("Include link\n"), outside);
  EXPECT_EQ(picked_error("Include sub/up/outside\n"), outside);
  // The folder's own absolute path is accepted.
  put(root / "inner", "Host inner\n");
  EXPECT_EQ(storage::explicit_host_aliases(load_picked("Include " + (root / "inner").string() + "\n")),
            std::vector<std::string>{"inner"});
  // A missing literal include below a picked file is an error, unlike below the user's own.
  EXPECT_EQ(picked_error("Include nothing-here\n").rfind("Cannot open SSH config ", 0), 0u);
}

// Links below a picked file: followed while what they resolve to stays inside the picked folder;
// refused as soon as they leave it, whether named literally, through a glob or through a linked
// folder that a glob walks into.
TEST_F(SshConfigTree, links_are_followed_while_they_stay_inside) {
  const std::string outside = storage::kIncludeOutsideFolder;
  put(tmp.path() / "outside" / "host", "Host escaped\n");
  put(root / "real" / "web", "Host web\n");
  fs::create_symlink("real/web", root / "web-link");                     // relative, inside
  fs::create_symlink(root / "real" / "web", root / "web-abs");           // absolute, inside
  fs::create_symlink("web-link", root / "link-to-link");                 // a chain, inside
  fs::create_directory_symlink("real", root / "linked-dir");             // a folder, inside
  fs::create_symlink("../outside/host", root / "escape");                // leaves the folder
  fs::create_symlink("real/../../outside/host", root / "sneaky");        // leaves it by `..`
  fs::create_directory_symlink(tmp.path() / "outside", root / "out-dir");
  fs::create_symlink("missing", root / "dangling");
  put(root / "conf.d" / "a", "Host a\n");
  fs::create_symlink("../real/web", root / "conf.d" / "b");
  struct Case {
    const char* include;
    std::vector<std::string> aliases;
    std::string error;
  };
  const std::vector<Case> cases{
      {"web-link", {"web"}, ""},
      {"web-abs", {"web"}, ""},
      {"link-to-link", {"web"}, ""},
      {"linked-dir/web", {"web"}, ""},
      {"linked-dir/*", {"web"}, ""},
      {"conf.d/*", {"a", "web"}, ""},
      {"escape", {}, outside},
      {"sneaky", {}, outside},
      {"out-dir/host", {}, outside},
      {"*/host", {}, outside},
      {"out-*/*", {}, outside},
      {"dangling", {}, "Cannot open SSH config " + (root / "dangling").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.include);
    std::string main = std::string("Include ") + c.include + "\n";
    if (c.error.empty()) {
      EXPECT_EQ(storage::explicit_host_aliases(load_picked(main)), c.aliases);
    } else {
      // Only the start is compared, so anything the message adds after the path does not matter.
      EXPECT_EQ(picked_error(main).substr(0, c.error.size()), c.error);
    }
  }
  // A glob over a folder that holds a link leading out fails the whole read.
  fs::create_symlink("../../outside/host", root / "conf.d" / "c");
  EXPECT_EQ(picked_error("Include conf.d/*\n"), outside);
}

// The picked file itself may be a link, as ~/.ssh/config is under a dotfile manager. The user's
// own configuration follows it anywhere; a picked file is confined to the folder it was picked in,
// so a link leading out of that folder is refused like any other.
TEST_F(SshConfigTree, a_picked_link_is_confined_to_the_folder_it_was_picked_in) {
  fs::path home = tmp.path() / "home";
  fs::path dotfiles = fs::canonical(tmp.path()) / "dotfiles" / "ssh";
  env.values["HOME"] = home.string();
  put(dotfiles / "config",
      "Include config.d/*\n"
      "Include " + (dotfiles / "extra").string() + "\n"
      "Host main\n HostName main.example\n");
  put(dotfiles / "extra", "Host extra\n");
  put(dotfiles / "config.d" / "work", "Host work\n");
  fs::create_directories(home / ".ssh");
  fs::create_symlink(dotfiles / "config", home / ".ssh" / "config");
  fs::create_directory_symlink(dotfiles / "config.d", home / ".ssh" / "config.d");
  fs::create_symlink("../home/.ssh/config", root / "relative-link");
  fs::create_symlink("config", dotfiles / "inside-link");
  const std::vector<std::string> want{"work", "extra", "main"};
  auto labels = [](const std::vector<models::SaveHostPayload>& hosts) {
    std::vector<std::string> out;
    for (const auto& h : hosts) out.push_back(h.label);
    return out;
  };
  EXPECT_EQ(labels(storage::parse_ssh_config_hosts(env)), want);

  struct Case {
    const char* name;
    fs::path picked;
    std::vector<std::string> labels;  // empty: refused as outside the picked folder
  };
  // The two refused picks are links whose targets lie outside the folder they were picked in,
  // home/.ssh and root.
  const std::vector<Case> cases{{"real file", dotfiles / "config", want},
                                {"link beside its target", dotfiles / "inside-link", want},
                                {"~/.ssh/config leading to the dotfiles", home / ".ssh" / "config", {}},
                                {"link chain from another folder", root / "relative-link", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.labels.empty()) {
      EXPECT_EQ(error_of([&] { storage::parse_ssh_config_file(c.picked, env); }), storage::kIncludeOutsideFolder);
    } else {
      EXPECT_EQ(labels(storage::parse_ssh_config_file(c.picked, env).hosts), c.labels);
    }
  }
  // A broken picked link is a file that cannot be opened.
  fs::create_symlink("nowhere", root / "broken");
  EXPECT_EQ(error_of([&] { storage::parse_ssh_config_file(root / "broken", env); }).rfind("Cannot open SSH config ", 0), 0u);
}

TEST_F(SshConfigTree, globs_sort_bytewise_skip_hidden_files_and_fold_double_stars) {
  put(root / "conf.d" / "b", "Host b\n");
  put(root / "conf.d" / "B", "Host Bee\n");
  put(root / "conf.d" / "a", "Host a\n");
  put(root / "conf.d" / ".hidden", "Host hidden\n");
  fs::create_directories(root / "conf.d" / "dir");
  // Bytewise order puts B (0x42) before a (0x61). .hidden is skipped by * and the folder dir is
  // ignored.
  const std::vector<std::string> want{"Bee", "a", "b"};
  EXPECT_EQ(storage::explicit_host_aliases(load_picked("Include ./conf.d/*\n")), want);
  EXPECT_EQ(storage::explicit_host_aliases(load_picked("Include ${SUB}/**\n")), want);
  EXPECT_EQ(storage::explicit_host_aliases(load_picked("Include conf.d/.h*\n")), std::vector<std::string>{"hidden"});
  // A glob with no matches and a path with an unset variable are both skipped without error,
  // unlike a malformed class.
  EXPECT_TRUE(storage::explicit_host_aliases(load_picked("Include none.d/*\n")).empty());
  EXPECT_TRUE(storage::explicit_host_aliases(load_picked("Include ${UNSET}/x\n")).empty());
  EXPECT_EQ(picked_error("Include conf.d/[ab\n"), "Invalid SSH config Include glob");
}

// Only the first 129 matches of a pattern, by path, are considered, and the ones that are not files
// are dropped after that cut: 128 folders and one file fill it, so the 130th match is never read.
TEST_F(SshConfigTree, include_pattern_considers_its_first_129_matches_only) {
  // The folders d1000 to d1127 sort before f1 and f2, so together with f1 they make the 129
  // matches and f2 is cut. Removing d1000 lets f2 in.
  for (int i = 0; i < 128; ++i) fs::create_directories(root / "many" / ("d" + std::to_string(1000 + i)));
  put(root / "many" / "f1", "Host first\n");
  put(root / "many" / "f2", "Host second\n");
  EXPECT_EQ(storage::explicit_host_aliases(load_picked("Include many/*\n")), std::vector<std::string>{"first"});
  fs::remove(root / "many" / "d1000");
  EXPECT_EQ(storage::explicit_host_aliases(load_picked("Include many/*\n")), (std::vector<std::string>{"first", "second"}));
}

TEST_F(SshConfigTree, byte_order_marks_are_dropped) {
  // Two marks at the start of the included file and one on the main file are all stripped.
  put(root / "bom", "\xEF\xBB\xBF\xEF\xBB\xBFHost bom\n");
  EXPECT_EQ(storage::explicit_host_aliases(load_picked("\xEF\xBB\xBFInclude bom\n")), std::vector<std::string>{"bom"});
}

TEST_F(SshConfigTree, file_count_size_and_kind_limits) {
  // 127 included files plus the main one make 128 and load. The 128th included file, f9999, makes
  // 129 and fails.
  for (int i = 0; i < 127; ++i) put(root / "many" / ("f" + std::to_string(1000 + i)), "Host h" + std::to_string(i) + "\n");
  EXPECT_EQ(storage::explicit_host_aliases(load_picked("Include many/*\n")).size(), 127u);
  put(root / "many" / "f9999", "\n");
  EXPECT_EQ(picked_error("Include many/*\n"), "SSH config exceeds 128 included files");

  // Exactly 2 MiB over two files is accepted; one byte more is not.
  std::string half(storage::kConfigByteLimit / 2, '#');
  half.back() = '\n';
  put(root / "big1", half);
  put(root / "big2", half.substr(0, half.size() - 32));
  std::string main = "Include big1 big2\n";
  main += std::string(32 - main.size() - 1, '#') + "\n";
  EXPECT_NO_THROW(load_picked(main));
  put(root / "big2", half.substr(0, half.size() - 31));
  EXPECT_EQ(picked_error(main), storage::kConfigSizeLimit);

  // A FIFO and a folder are refused as not regular files, and the latin1 file's content cannot be
  // read as config.
  ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(picked_error("Include fifo\n"), "SSH config is not a regular file: " + (root / "fifo").string());
  fs::create_directories(root / "adir");
  EXPECT_EQ(picked_error("Include adir\n"), "SSH config is not a regular file: " + (root / "adir").string());
  put(root / "latin1", "Host caf\xe9\n");
  EXPECT_EQ(picked_error("Include latin1\n"), "Cannot read SSH config " + (root / "latin1").string());
}

TEST_F(SshConfigTree, own_config_tolerates_missing_files_and_reads_dot_ssh_relative_includes) {
  fs::path home = tmp.path() / "home";
  // For the user's own config, a missing main file gives no directives, a missing include is
  // skipped, and extra resolves relative to ~/.ssh.
  ConfigReader none(home, std::nullopt, env);
  EXPECT_TRUE(none.load(home / ".ssh" / "config").empty());
  put(home / ".ssh" / "config", "Include extra missing\nHost own\n");
  put(home / ".ssh" / "extra", "Host extra\n");
  ConfigReader reader(home, std::nullopt, env);
  EXPECT_EQ(storage::explicit_host_aliases(reader.load(home / ".ssh" / "config")),
            (std::vector<std::string>{"extra", "own"}));
}

TEST_F(SshConfigTree, include_inside_a_block_that_does_not_apply_is_skipped) {
  put(root / "inc", "Host inc\nUser from-include\n");
  // The Include sits in the Host other block, which does not apply to inc. So the included User
  // never counts, and "later" wins.
  auto d = load_picked("Host other\nInclude inc\nHost inc\nUser later\n");
  AliasSettings s;
  storage::collect_alias_settings(d, "inc", s);
  EXPECT_EQ(s.user, "later");
  EXPECT_TRUE(s.seen);
}

// Literal patterns match their alias in any ASCII case, negated ones veto a block, and the first
// value of each setting wins across the blocks that apply.
TEST_F(SshConfigTree, blocks_apply_by_literal_wildcard_and_negated_patterns) {
  // For Web: the first block sets first.example, and * !WEB is vetoed since the negated literal
  // matches in any case. w?b then sets wuser and 2200, and the later Host web comes too late. For
  // db: * !WEB sets everyone, the w?b db block adds only 2200, and Host db sets db.example.
  put(root / "config",
      "Host Web\n HostName first.example\n"
      "Host * !WEB\n User everyone\n"
      "Host w?b db\n User wuser\n Port 2200\n"
      "Host web\n HostName second.example\n User late\n"
      "Host db\n HostName db.example\n");
  auto result = storage::config_hosts(root / "config", tmp.path() / "home", "tester", root, env);
  ASSERT_EQ(result.hosts.size(), 2u);
  const auto& web = result.hosts[0];
  EXPECT_EQ(std::make_tuple(web.label, web.host, web.username, web.port),
            std::make_tuple(std::string("Web"), std::string("first.example"), std::string("wuser"), std::uint16_t{2200}));
  const auto& db = result.hosts[1];
  EXPECT_EQ(std::make_tuple(db.label, db.host, db.username, db.port),
            std::make_tuple(std::string("db"), std::string("db.example"), std::string("everyone"), std::uint16_t{2200}));
}

TEST_F(SshConfigTree, config_hosts_builds_payloads_and_applies_skip_rules) {
  fs::path home = tmp.path() / "home";
  env.values["KEYS"] = home.string() + "/keys";
  put(home / ".ssh" / "config",
      "Host web\n HostName %h.example.com\n"
      "Host keyed\n IdentityFile ~/.ssh/id_work\n User alice\n Port 2222\n"
      "Host envkey\n IdentityFile ${KEYS}/k\n"
      "Host nokey\n IdentityFile none\n ProxyCommand NONE\n"
      "Host piped\n ProxyCommand nc %h %p\n"
      "Host badport\n Port 0\nHost badport2\n Port abc\n"
      "Host jumped\n ProxyJump bastion , u@b2:2200\n"
      "Host badjump\n ProxyJump a b\n"
      "Match all\nInclude matchinc\n"
      "Host Web\n");
  put(home / ".ssh" / "matchinc", "Host hidden-in-match\n");
  // root/matchinc exists because the picked copy below resolves its Include against root, where a
  // missing literal include would be an error.
  put(root / "matchinc", "Host hidden-in-match\n");
  // Five aliases are skipped with their reason: ProxyCommand, a port that is zero or not a number,
  // a ProxyJump of two words, and an alias reachable only through the Include under Match all. The
  // trailing Host Web repeats web and adds nothing.
  auto result = storage::config_hosts(home / ".ssh" / "config", home, "tester", std::nullopt, env);
  ASSERT_EQ(result.hosts.size(), 5u);
  EXPECT_EQ(result.skipped, 5u);
  using storage::ConfigSkip;
  EXPECT_EQ(result.skipped_aliases, (std::vector<std::pair<std::string, ConfigSkip>>{{"piped", ConfigSkip::ProxyCommand},
                                                                                    {"badport", ConfigSkip::Port},
                                                                                    {"badport2", ConfigSkip::Port},
                                                                                    {"badjump", ConfigSkip::ProxyJump},
                                                                                    {"hidden-in-match", ConfigSkip::NotNamed}}));
  // Defaults are port 22, the passed user name, agent auth and the import group. "none" for
  // IdentityFile or ProxyCommand, in any case, counts as unset, and spaces around ProxyJump commas
  // are dropped.
  const auto& web = result.hosts[0];
  EXPECT_EQ(web.label, "web");
  EXPECT_EQ(web.host, "web.example.com");
  EXPECT_EQ(web.port, 22);
  EXPECT_EQ(web.username, "tester");
  EXPECT_EQ(web.auth_type, models::AuthType::Agent);
  EXPECT_EQ(web.group, "SSH Config");
  EXPECT_EQ(web.color_tag, "#38bdf8");
  EXPECT_FALSE(web.id);
  const auto& keyed = result.hosts[1];
  EXPECT_EQ(keyed.auth_type, models::AuthType::Key);
  // Both the ~/ and the ${KEYS} IdentityFile are expanded, and an IdentityFile switches the host
  // to key authentication.
  EXPECT_EQ(keyed.private_key_path, (home / ".ssh" / "id_work").string());
  EXPECT_EQ(keyed.port, 2222);
  EXPECT_EQ(keyed.username, "alice");
  EXPECT_EQ(result.hosts[2].private_key_path, home.string() + "/keys/k");
  EXPECT_EQ(result.hosts[3].label, "nokey");
  EXPECT_EQ(result.hosts[3].auth_type, models::AuthType::Agent);
  EXPECT_FALSE(result.hosts[3].proxy_jump);
  EXPECT_EQ(result.hosts[4].proxy_jump, "bastion,u@b2:2200");

  // A picked copy of the same file never takes key paths.
  put(root / "config", storage_test::read_file(home / ".ssh" / "config"));
  auto picked = storage::parse_ssh_config_file(root / "config", env);
  ASSERT_EQ(picked.hosts.size(), 5u);
  for (const auto& h : picked.hosts) {
    EXPECT_FALSE(h.private_key_path) << h.label;
    EXPECT_EQ(h.auth_type, models::AuthType::Agent) << h.label;
  }
}

TEST_F(SshConfigTree, alias_limit_is_1024) {
  fs::path home = tmp.path() / "home";
  std::string text;
  // 1024 aliases fill the limit; the 1025th fails the whole read.
  for (int i = 0; i < 1024; ++i) text += "Host h" + std::to_string(i) + "\n";
  put(home / ".ssh" / "config", text);
  EXPECT_EQ(storage::config_hosts(home / ".ssh" / "config", home, "u", std::nullopt, env).hosts.size(), 1024u);
  put(home / ".ssh" / "config", text + "Host one-more\n");
  EXPECT_EQ(error_of([&] { storage::config_hosts(home / ".ssh" / "config", home, "u", std::nullopt, env); }),
            "SSH config exceeds 1024 explicit hosts");
}

TEST(SshConfigEntryPoints, missing_home_or_config_gives_nothing_and_a_bare_file_name_is_refused) {
  // With no HOME, and with a HOME that has no .ssh/config, the own-config entry point returns
  // nothing. A bare file name has no folder part and is refused.
  core::MapEnvironment env;
  EXPECT_TRUE(storage::parse_ssh_config_hosts(env).empty());
  TempDir tmp;
  env.values["HOME"] = tmp.path().string();
  EXPECT_TRUE(storage::parse_ssh_config_hosts(env).empty());
  EXPECT_EQ(error_of([&] { storage::parse_ssh_config_file("config", env); }), "Missing SSH config directory");
}
