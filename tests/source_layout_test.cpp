// The folder tree is the architecture: each room of src/ includes only rooms at its level or
// below. The command layer (commands/) and what sits on it (app/, webview/) reach down into the
// subsystems; a subsystem that included them would tie itself to the bridge and the window.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kSrc = fs::path(TARNWICK_SOURCE_DIR) / "src";

struct Include {
  std::string file;    // the including file, relative to src/
  int line = 0;
  std::string target;  // what it names, resolved to a path relative to src/
};

// The room of a path relative to src/: its first folder, or "" for a file directly in src/.
std::string room_of(const fs::path& rel) {
  auto it = rel.begin();
  if (std::next(it) == rel.end()) return "";
  return it->string();
}

// Every quoted include under `root` (a copy of src/), resolved the way the compiler does: beside
// the including file first, then from the top of the tree.
std::vector<Include> scan_includes(const fs::path& root) {
  static const std::regex kInclude(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::vector<Include> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    auto ext = entry.path().extension();
    if (ext != ".h" && ext != ".cpp" && ext != ".inc") continue;
    std::ifstream in(entry.path());
    std::string text;
    int number = 0;
    while (std::getline(in, text)) {
      ++number;
      std::smatch m;
      if (!std::regex_search(text, m, kInclude)) continue;
      fs::path named = m[1].str();
      fs::path beside = entry.path().parent_path() / named;
      fs::path resolved = fs::exists(beside) ? fs::relative(fs::weakly_canonical(beside), fs::weakly_canonical(root))
                                             : named.lexically_normal();
      out.push_back({fs::relative(entry.path(), root).generic_string(), number, resolved.generic_string()});
    }
  }
  return out;
}

// Rooms a room must never include. Everything below the command layer is kept from it and from
// the app and window shell on top of it; the command layer is kept from the app that wires it to
// the shell; the session room is kept from the tools built on it; the SSH transport knows the
// session and storage rooms only through interfaces of its own, which they implement.
const std::map<std::string, std::set<std::string>>& forbidden_rooms() {
  static const std::set<std::string> kCommandLayerAndUp = {"commands", "app", "webview"};
  static const std::map<std::string, std::set<std::string>> kRules = [] {
    std::map<std::string, std::set<std::string>> rules;
    for (const char* lower : {"core", "models", "bridge", "net", "ssh", "storage", "session", "session_tools",
                              "transfer", "updater", "ai_assistant", "user_files"})
      rules[lower] = kCommandLayerAndUp;
    rules["commands"] = {"app", "webview"};
    rules["session"].insert("session_tools");
    rules["ssh"].insert({"session", "storage"});
    for (const char* bottom : {"core", "bridge"})
      rules[bottom].insert({"models", "net", "ssh", "storage", "session", "session_tools", "transfer", "updater",
                            "ai_assistant", "user_files"});
    return rules;
  }();
  return kRules;
}

// One line per include that breaks a rule: "session/manager.h:14 includes commands/dispatcher.h".
std::vector<std::string> layer_violations(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& inc : scan_includes(root)) {
    auto rules = forbidden_rooms().find(room_of(inc.file));
    if (rules == forbidden_rooms().end()) continue;
    if (rules->second.count(room_of(inc.target)))
      out.push_back(inc.file + ":" + std::to_string(inc.line) + " includes " + inc.target);
  }
  return out;
}

// A throwaway tree shaped like src/, for showing that the scan finds what it must.
class ScratchTree {
 public:
  ScratchTree() {
    root_ = fs::temp_directory_path() / ("tarnwick-layout-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  ~ScratchTree() { fs::remove_all(root_); }
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

TEST(SourceLayout, rooms_below_the_command_layer_never_include_it) {
  auto violations = layer_violations(kSrc);
  std::string listed;
  for (const auto& v : violations) listed += "\n  " + v;
  EXPECT_TRUE(violations.empty()) << "includes that reach up a layer:" << listed;
}

TEST(SourceLayout, src_holds_only_the_process_entry_and_rooms) {
  std::vector<std::string> loose;
  for (const auto& entry : fs::directory_iterator(kSrc))
    if (entry.is_regular_file() && entry.path().filename() != "main.cpp") loose.push_back(entry.path().filename().string());
  EXPECT_TRUE(loose.empty()) << "loose files in src/: " << ::testing::PrintToString(loose);
}

// The scan itself: an include that reaches up is found however it is spelt, and an include that
// stays level or goes down is not.
TEST(SourceLayout, scan_finds_upward_includes_however_spelt) {
  struct Case {
    const char* file;
    const char* text;
    bool violates;
  };
  const Case cases[] = {
      {"session/a.h", "#include \"commands/dispatcher.h\"\n", true},
      {"transfer/b.cpp", "  #  include \"webview/outbox.h\"\n", true},
      {"storage/c.cpp", "#include \"../app/lib.h\"\n", true},
      {"session/d.cpp", "#include \"session_tools/socks5.h\"\n", true},
      {"core/e.h", "#include \"storage/hosts.h\"\n", true},
      {"bridge/f.h", "#include \"session/output.h\"\n", true},
      {"session/g.cpp", "#include \"bridge/channel.h\"\n#include \"session/manager.h\"\n", false},
      {"session_tools/h.cpp", "#include \"session/manager.h\"\n", false},
      {"commands/i.cpp", "#include \"session_tools/socks5.h\"\n#include \"storage/hosts.h\"\n", false},
      {"commands/l.cpp", "#include \"app/lib.h\"\n", true},
      {"app/j.cpp", "#include \"commands/dispatcher.h\"\n", false},
      {"session/k.cpp", "// #include \"commands/dispatcher.h\" is what this file must not do\n", false},
      {"ssh/m.cpp", "#include \"session/auth_prompts.h\"\n", true},
      {"ssh/n.h", "#include \"storage/hosts.h\"\n", true},
      {"storage/o.h", "#include \"ssh/route_store.h\"\n#include \"models/connect_config.h\"\n", false},
      {"session/p.cpp", "#include \"ssh/route_connect.h\"\n", false},
  };
  for (const auto& c : cases) {
    ScratchTree tree;
    tree.write("commands/dispatcher.h", "");
    tree.write("app/lib.h", "");
    tree.write("session/manager.h", "");
    tree.write(c.file, c.text);
    auto violations = layer_violations(tree.root());
    EXPECT_EQ(!violations.empty(), c.violates) << c.file << ": " << c.text;
  }
}

// An include named without its room resolves beside the including file first, as the compiler
// does: "dispatcher.h" inside commands/ is commands/dispatcher.h, and a file of the same name in
// a lower room is that room's own.
TEST(SourceLayout, bare_includes_resolve_beside_the_including_file) {
  ScratchTree tree;
  tree.write("commands/dispatcher.h", "");
  tree.write("session/output.h", "");
  tree.write("session/manager.h", "#include \"output.h\"\n");
  tree.write("commands/table.cpp", "#include \"dispatcher.h\"\n");
  EXPECT_TRUE(layer_violations(tree.root()).empty());

  tree.write("transfer/mod.cpp", "#include \"../commands/dispatcher.h\"\n");
  auto violations = layer_violations(tree.root());
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_EQ(violations[0], "transfer/mod.cpp:1 includes commands/dispatcher.h");
}

}  // namespace
