/*
 * Tests the command dispatcher through DispatchHarness. It covers the command table's size and
 * sync/async split, the exact texts for unknown commands and bad arguments, and the order of
 * checks. It also covers decoding for each argument kind, attempt id parsing and calls made from
 * many threads at once. Each h.call takes a command name, a JSON argument object and a window
 * label, and returns an ok flag with a value. The rows establish that managed state is checked
 * before arguments are decoded, that arguments are decoded in order, and that the window check
 * follows decoding.
 */
#include <gtest/gtest.h>

#include <set>

#include <future>

#include "commands/dispatcher.h"
#include "core/error.h"
#include "session_tools/session_tools.h"
#include "storage/hosts.h"
#include "storage_test_support.h"
#include "support/dispatch_harness.h"

using core::Json;
using testing_support::DispatchHarness;

// 68 rows with 68 distinct names means no duplicates, and the split must be 32 sync plus 36 async.
// The listed names pin a few commands to each side.
TEST(CommandTable, knows_all_68_commands_with_their_sync_async_split) {
  const auto& table = commands::command_table();
  std::set<std::string_view> names;
  int sync = 0, async = 0;
  for (const auto& c : table) {
    names.insert(c.name);
    (c.is_async() ? async : sync)++;
  }
  EXPECT_EQ(table.size(), 68u);
  EXPECT_EQ(names.size(), 68u) << "duplicate command names";
  EXPECT_EQ(sync, 32);
  EXPECT_EQ(async, 36);
  // A few anchors of the split.
  for (auto n : {"get_app_version", "list_hosts", "respond_ssh_auth", "list_local_forwards", "cancel_transfer",
                 "cancel_remote_listing", "set_ai_api_key", "clear_ai_api_key"})
    EXPECT_FALSE(commands::find_command(n)->is_async()) << n;
  for (auto n : {"get_startup_status", "connect_ssh", "write_session", "close_session", "ai_chat_completion"})
    EXPECT_TRUE(commands::find_command(n)->is_async()) << n;
}

// One call per row: what the shell answers before (or instead of) a command body.
TEST(Dispatcher, answers_calls_with_the_shells_exact_texts) {
  // Names match exactly, so a changed capital or a dropped character gives the same not-found
  // text. Argument errors read invalid args `key` for command `name`: reason.
  DispatchHarness h;
  struct Case {
    const char* command;
    Json args;
    const char* window;
    bool ok;
    Json value;
  };
  // The generate_ssh_keypair rows show the order from the settings window: a bad name is reported
  // as an argument error, and a good one reaches the window check.
  const Case cases[] = {
      {"get_app_version", Json::object(), "main", true, "1.0.0"},
      {"get_app_version", Json::object(), "other", true, "1.0.0"},
      {"Get_app_version", Json::object(), "main", false, "Command Get_app_version not found"},
      {"get_app_versio", Json::object(), "main", false, "Command get_app_versio not found"},
      // A required key missing: the reason names the command and the key.
      {"list_local_dir", Json::object(), "main", false,
       "invalid args `path` for command `list_local_dir`: command list_local_dir missing required key path"},
      // Wrong kinds.
      {"list_local_dir", Json{{"path", 5}}, "main", false,
       "invalid args `path` for command `list_local_dir`: invalid type: integer `5`, expected a string"},
      {"local_delete", Json{{"path", "/x"}, {"isDir", "yes"}}, "main", false,
       "invalid args `isDir` for command `local_delete`: invalid type: string \"yes\", expected a boolean"},
      // Arguments are read in order: the first bad one is reported even when a later one is bad too.
      {"local_rename", Json{{"oldPath", 1}}, "main", false,
       "invalid args `oldPath` for command `local_rename`: invalid type: integer `1`, expected a string"},
      // Window checks come after argument decoding.
      {"preview_profile_import", Json::object(), "settings", false, "Host imports are available in the main window only"},
      {"generate_ssh_keypair", Json{{"name", 3}}, "settings", false,
       "invalid args `name` for command `generate_ssh_keypair`: invalid type: integer `3`, expected a string"},
      {"generate_ssh_keypair", Json{{"name", "id_test"}}, "settings", false,
       "Vault tools are available in the main window only"},
      {"download_and_launch_update", Json{{"url", "https://127.0.0.1/x"}, {"expectedSha256", 7}}, "main", false,
       "invalid args `expectedSha256` for command `download_and_launch_update`: invalid type: integer `7`, expected a "
       "string"},
      // A channel argument must be a channel.
      {"download_and_launch_update", Json{{"url", "u"}, {"onProgress", "ch"}}, "main", false,
       "invalid args `onProgress` for command `download_and_launch_update`: invalid type: string \"ch\", expected a "
       "channel"},
      {"ai_chat_completion",
       Json{{"baseUrl", "b"}, {"apiKey", "k"}, {"model", "m"}, {"messages", Json::array({Json{{"role", "user"}}})}},
       "main", false,
       "invalid args `messages` for command `ai_chat_completion`: missing field `content`"},
  };
  for (const auto& c : cases) {
    auto reply = h.call(c.command, c.args, c.window);
    EXPECT_EQ(reply.ok, c.ok) << c.command << " " << c.args.dump();
    EXPECT_EQ(reply.value, c.value) << c.command << " " << c.args.dump();
  }
}

// With no app state registered, each state-taking command fails with a text naming the state field
// and the command. The arguments carry sessionId, data and taskId so that decoding would pass for
// all three if reached.
TEST(Dispatcher, state_commands_are_refused_until_the_application_state_exists) {
  DispatchHarness h;
  for (const char* command : {"list_hosts", "write_session", "cancel_transfer"}) {
    auto reply = h.call(command, Json{{"sessionId", "s"}, {"data", Json::array()}, {"taskId", "t"}});
    EXPECT_FALSE(reply.ok) << command;
    ASSERT_TRUE(reply.value.is_string());
    EXPECT_NE(reply.value.get<std::string>().find("state not managed for field `state` on command `" +
                                                  std::string(command) + "`"),
              std::string::npos)
        << reply.value;
  }
  // A command without state still works, and a state failure comes before argument decoding.
  EXPECT_TRUE(h.call("get_app_version").ok);
  // A cols of -1 would be an argument error, but the state failure is reported instead, so state
  // lookup precedes decoding.
  auto r = h.call("resize_session", Json{{"cols", -1}});
  EXPECT_NE(r.value.get<std::string>().find("state not managed"), std::string::npos);
}

// Session tools and an app state over a temp-directory host store are registered so that every row
// gets past the state check to decoding. Integer limits are checked by value: 4294967296 is 2^32,
// one past the largest u32, and 65536 is one past the largest u16. A fraction is a type error, not
// a value error. Rows with a null error expect decoding to pass, whatever the body then does.
TEST(Dispatcher, decodes_arguments_of_each_kind_before_the_body_runs) {
  DispatchHarness h;
  h.managed().tools = std::make_shared<session_tools::SessionToolsState>();
  storage_test::TempDir tmp;
  h.managed().register_app_state(commands::make_app_state(storage::HostStore::open(tmp / "data")));
  struct Case {
    const char* command;
    Json args;
    const char* error;  // nullptr: decoding passed and the body ran
  };
  const Case cases[] = {
      // u32: negative, fraction, too large.
      {"resize_session", Json{{"sessionId", "s"}, {"cols", -1}, {"rows", 24}},
       "invalid args `cols` for command `resize_session`: invalid value: integer `-1`, expected u32"},
      {"resize_session", Json{{"sessionId", "s"}, {"cols", 80.5}, {"rows", 24}},
       "invalid args `cols` for command `resize_session`: invalid type: floating point `80.5`, expected u32"},
      {"resize_session", Json{{"sessionId", "s"}, {"cols", 4294967296}, {"rows", 24}},
       "invalid args `cols` for command `resize_session`: invalid value: integer `4294967296`, expected u32"},
      // u16 out of range.
      {"start_local_forward",
       Json{{"sessionId", "s"}, {"localPort", 65536}, {"remoteHost", "h"}, {"remotePort", 22}},
       "invalid args `localPort` for command `start_local_forward`: invalid value: integer `65536`, expected u16"},
      // Bytes: an element past 255, and text where bytes belong.
      {"write_session", Json{{"sessionId", "s"}, {"data", Json::array({1, 256})}},
       "invalid args `data` for command `write_session`: invalid value: integer `256`, expected u8"},
      {"write_session", Json{{"sessionId", "s"}, {"data", "ls\n"}},
       "invalid args `data` for command `write_session`: invalid type: string \"ls\\n\", expected a sequence"},
      // List of texts.
      {"broadcast_write_sessions", Json{{"sessionIds", Json::array({"a", 2})}, {"data", Json::array()}},
       "invalid args `sessionIds` for command `broadcast_write_sessions`: invalid type: integer `2`, expected a "
       "string"},
      // Only "hostId" is the key of move_host_to_folder; delete_host wants "id".
      {"delete_host", Json{{"hostId", "h"}},
       "invalid args `id` for command `delete_host`: command delete_host missing required key id"},
      // Records.
      {"save_ssh_preferences", Json{{"preferences", Json{{"keepaliveSeconds", 15}}}},
       "invalid args `preferences` for command `save_ssh_preferences`: missing field `connectTimeoutSeconds`"},
      {"start_transfer",
       Json{{"connId", "c"}, {"taskId", "t"}, {"direction", "Upload"}, {"localPath", "/a"}, {"remotePath", "/b"},
            {"onProgress", DispatchHarness::channel(1)}},
       "invalid args `direction` for command `start_transfer`: unknown variant `Upload`, expected `upload` or "
       "`download`"},
      {"save_remote_text",
       Json{{"connId", "c"}, {"path", "/p"}, {"revision", "r"}, {"text", "t"},
            {"encoding", Json{{"lineEndings", "LF"}, {"hasBom", false}}}},
       "invalid args `encoding` for command `save_remote_text`: unknown variant `LF`, expected one of `lf`, `crlf`, "
       "`cr`, `mixed`"},
      // Optional arguments: missing and null read the same.
      {"move_host_to_folder", Json{{"hostId", "h"}}, nullptr},
      {"move_host_to_folder", Json{{"hostId", "h"}, {"folderId", nullptr}}, nullptr},
      {"connect_local_shell", Json{{"cols", 80}, {"rows", 24}, {"cwd", nullptr}, {"onEvent", DispatchHarness::channel(2)}},
       nullptr},
      {"respond_ssh_auth", Json{{"id", "p"}, {"answers", nullptr}}, nullptr},
  };
  // A passing row's body may still fail, for example on an unknown session, so a string error is
  // accepted as long as it lacks the invalid args wording.
  for (const auto& c : cases) {
    auto reply = h.call(c.command, c.args);
    if (c.error) {
      EXPECT_FALSE(reply.ok) << c.command;
      EXPECT_EQ(reply.value, Json(c.error)) << c.command;
    } else {
      // The body ran: whatever it answered, it was not a decoding refusal.
      ASSERT_TRUE(reply.value.is_string() || reply.ok) << c.command;
      if (!reply.ok) {
        EXPECT_EQ(reply.value.get<std::string>().find("invalid args"), std::string::npos) << reply.value;
      }
    }
  }
}

// An absent id yields an empty result, not an error. A present id must be a full UUID: upper case
// is accepted and printed back in lower case. The empty string, free text and a fragment all throw
// a core::Error with the same outermost message.
TEST(Dispatcher, attempt_ids_parse_as_uuids_or_fail_with_one_message) {
  using commands::parse_attempt_id;
  EXPECT_FALSE(parse_attempt_id(std::nullopt));
  EXPECT_EQ(parse_attempt_id(std::string("67E55044-10B1-426F-9247-BB680E5FE0C8"))->to_string(),
            "67e55044-10b1-426f-9247-bb680e5fe0c8");
  for (std::string bad : {std::string(), std::string("attempt-1"), std::string("67e55044")}) {
    try {
      parse_attempt_id(bad);
      ADD_FAILURE() << bad;
    } catch (const core::Error& e) {
      EXPECT_EQ(e.outermost(), "Invalid connection attempt ID");
    }
  }
}

// 32 async tasks share one harness by reference. Even indices call check_for_update and expect
// failure, and odd indices call get_app_version and expect success, so a failure must not spoil a
// call interleaved after it.
TEST(Dispatcher, a_failure_leaves_the_next_call_unaffected_and_async_calls_run_concurrently) {
  DispatchHarness h;
  std::vector<std::future<testing_support::Reply>> pending;
  for (int i = 0; i < 32; ++i)
    pending.push_back(std::async(std::launch::async, [&h, i] {
      return h.call(i % 2 ? "get_app_version" : "check_for_update");
    }));
  for (int i = 0; i < 32; ++i) {
    auto r = pending[i].get();
    EXPECT_EQ(r.ok, i % 2 == 1) << i;
  }
}
