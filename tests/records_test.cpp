/*
 * Checks the JSON form of the model records in both directions. to_json output is compared as
 * compact text, so key order, null against omitted keys and enum spelling are all fixed. The
 * read_* functions get object and array forms, and each rejection must carry an exact error text.
 * The hand-written writers (append_json with text_of, listing_json_text and append_json_string)
 * are compared byte for byte with the library dump, over a shared set of tricky texts, exhaustive
 * short byte strings and seeded random input. The last tests cover already-written JSON carried
 * inside a Json value, and the ok/err reply text built around it.
 */
#include <gtest/gtest.h>

#include "core/json.h"
#include "models/files.h"
#include "models/hosts.h"
#include "models/services.h"
#include "models/sessions.h"
#include "models/ssh_preferences.h"

using core::Json;
using namespace models;

namespace {

// The compact text of a record: key order, null versus omitted and enum strings all show here.
std::string text(const Json& j) { return core::dump_json(j); }

// Runs a reader and returns the message of the core::ReadError it throws, or the fixed text
// "(accepted)" when it returns normally. A test can then compare the error in one EXPECT_EQ, and
// an unexpected success shows up as a plain mismatch. Any other exception type is not caught and
// fails the test.
std::string read_error(const std::function<void()>& read) {
  try {
    read();
  } catch (const core::ReadError& e) {
    return e.what();
  }
  return "(accepted)";
}

}  // namespace

// A bare entry still writes all 17 keys. Unset optionals are written as null, and the unset fields
// show the defaults ssh, 22 and password, so no key is ever missing from the written form.
TEST(HostRecords, are_written_with_every_key_in_order) {
  HostEntry bare;
  bare.id = "h1";
  bare.label = "web";
  bare.group = "Default";
  bare.host = "10.0.0.1";
  bare.username = "root";
  bare.color_tag = "#38bdf8";
  EXPECT_EQ(text(to_json(bare)),
            R"({"id":"h1","label":"web","group":"Default","folderId":null,"protocol":"ssh","host":"10.0.0.1",)"
            R"("port":22,"username":"root","authType":"password","hasPassword":false,"privateKeyPath":null,)"
            R"("hasPassphrase":false,"ftpsImplicit":false,"defaultRemoteDir":null,"proxyJump":null,)"
            R"("colorTag":"#38bdf8","lastConnectedAt":null})");
  // Setting every optional field adds no keys: the count stays 17 and only the values change.
  HostEntry full = bare;
  full.folder_id = "f1";
  full.protocol = HostProtocol::Ftps;
  full.auth_type = AuthType::Interactive;
  full.port = 990;
  full.has_password = true;
  full.private_key_path = "/k";
  full.ftps_implicit = true;
  full.default_remote_dir = "/srv";
  full.proxy_jump = "bastion";
  full.last_connected_at = "2026-12-14T05:08:09+00:00";
  Json j = to_json(full);
  EXPECT_EQ(j.size(), 17u);
  EXPECT_EQ(j["protocol"], "ftps");
  EXPECT_EQ(j["authType"], "interactive");
  EXPECT_EQ(j["port"], 990);

  EXPECT_EQ(text(to_json(FolderEntry{"f1", "Prod", std::nullopt})), R"({"id":"f1","name":"Prod","parentId":null})");

  // Unset, expectedFingerprint is still written as null, but hop and total are left out entirely.
  // The mismatch case below sets them, and then both are written after expectedFingerprint.
  HostKeyChallenge unknown{"unknown", "h:22", "ssh-ed25519", "SHA256:abc", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(text(to_json(unknown)),
            R"({"status":"unknown","hostPort":"h:22","algorithm":"ssh-ed25519","fingerprint":"SHA256:abc",)"
            R"("expectedFingerprint":null})");
  HostKeyChallenge mismatch{"mismatch", "h:22", "ssh-rsa", "SHA256:new", "~/.ssh/known_hosts entry", 2, 3};
  EXPECT_EQ(text(to_json(mismatch)),
            R"({"status":"mismatch","hostPort":"h:22","algorithm":"ssh-rsa","fingerprint":"SHA256:new",)"
            R"("expectedFingerprint":"~/.ssh/known_hosts entry","hop":2,"total":3})");
  // Keepalive comes first and connect timeout second, the same order as the constructor arguments
  // 30 and 10.
  EXPECT_EQ(text(to_json(models::SshPreferences{30, 10})), R"({"keepaliveSeconds":30,"connectTimeoutSeconds":10})");
}

// Reads one payload from an object and one from an 18-element array, then checks the exact text of
// each rejection. The object has its keys out of order, an unknown nested extra key and a null.
TEST(HostRecords, save_payload_reads_in_both_forms_with_exact_errors) {
  const Json object = Json::parse(
      R"({"colorTag":"#fff","label":"web","group":"G","protocol":"ssh","host":"h","port":22,"username":"u",)"
      R"("authType":"key","clearPassword":null,"extra":{"x":[1,2]},"privateKeyPath":"/k"})");
  SaveHostPayload p = read_save_host_payload(object);
  EXPECT_EQ(p.label, "web");
  EXPECT_EQ(p.auth_type, AuthType::Key);
  EXPECT_FALSE(p.clear_password);  // null counts as absent
  // id is not among the keys, so the optional stays empty instead of failing as a missing field.
  EXPECT_FALSE(p.id);
  EXPECT_EQ(p.private_key_path, "/k");

  // The array form is positional. The asserts below show that element 4 is protocol, 9 is
  // password, 10 is clearPassword and 17, the last, is colorTag.
  Json seq = Json::array({nullptr, "web", "G", nullptr, "ftp", "h", 21, "u", "password", "pw", true, nullptr, nullptr,
                          nullptr, false, nullptr, nullptr, "#fff"});
  SaveHostPayload s = read_save_host_payload(seq);
  EXPECT_EQ(s.protocol, HostProtocol::Ftp);
  EXPECT_EQ(s.password, "pw");
  EXPECT_EQ(s.clear_password, true);
  EXPECT_EQ(s.color_tag, "#fff");

  // Too few and too many elements give different messages: too few names the expected count of 18,
  // too many only says fewer were expected.
  Json short_seq = seq;
  short_seq.erase(short_seq.end() - 1);
  Json long_seq = seq;
  long_seq.push_back(1);

  struct Case {
    const char* name;
    Json value;
    const char* error;
  } cases[] = {
      {"17 elements", short_seq, "invalid length 17, expected struct SaveHostPayload with 18 elements"},
      {"19 elements", long_seq, "invalid length 19, expected fewer elements in array"},
      {"label and host missing", [&] { Json o = object; o.erase("label"); o.erase("host"); return o; }(),
       "missing field `label`"},
      {"protocol case", [&] { Json o = object; o["protocol"] = "SSH"; return o; }(),
       "unknown variant `SSH`, expected one of `ssh`, `ftp`, `ftps`"},
      {"port too large", [&] { Json o = object; o["port"] = 70000; return o; }(),
       "invalid value: integer `70000`, expected u16"},
      {"port with fraction", [&] { Json o = object; o["port"] = 22.0; return o; }(),
       "invalid type: floating point `22.0`, expected u16"},
      {"not a record", Json("web"), "invalid type: string \"web\", expected struct SaveHostPayload"},
      {"required text given null", [&] { Json o = object; o["label"] = nullptr; return o; }(),
       "invalid type: null, expected a string"},
  };
  // Each case runs on a copy of the valid object with one change. With label and host both gone,
  // only label is named, so a single missing field is reported. Matching is strict: SSH in
  // capitals is refused, unlike the readers of stored text below, and 22.0 is refused as a float
  // even though its value is whole.
  for (const auto& c : cases) EXPECT_EQ(read_error([&] { read_save_host_payload(c.value); }), c.error) << c.name;

  // An enumeration may come as an object with the variant as its single key.
  Json tagged = object;
  // The single key holds null as its value, and the protocol still reads as ftp, just as the plain
  // string does.
  tagged["protocol"] = Json{{"ftp", nullptr}};
  EXPECT_EQ(read_save_host_payload(tagged).protocol, HostProtocol::Ftp);
}

TEST(HostRecords, quick_config_folder_and_preferences_read_strictly) {
  // Quick connect takes a 9-element array, given here in field order: protocol, host, port,
  // username and auth type come first.
  auto quick = read_quick_connect_config(Json::parse(R"(["ssh","h",2222,"me","agent",null,null,null,null])"));
  EXPECT_EQ(quick.port, 2222);
  EXPECT_EQ(quick.auth_type, AuthType::Agent);
  EXPECT_EQ(read_error([] { read_quick_connect_config(Json::parse(R"(["ssh","h",22])")); }),
            "invalid length 3, expected struct QuickConnectConfig with 9 elements");
  // A null third element reads as no parent.
  EXPECT_EQ(read_folder_entry(Json::parse(R"(["f","n",null])")).parent_id, std::nullopt);
  EXPECT_EQ(read_error([] { read_folder_entry(Json::parse(R"({"id":"f"})")); }), "missing field `name`");
  // The reader checks form and range only; the allowed intervals are checked by the store.
  EXPECT_EQ(models::read_ssh_preferences(Json::parse(R"({"keepaliveSeconds":5,"connectTimeoutSeconds":15})")),
            (models::SshPreferences{5, 15}));
  // A one-element array names the expected count of 2.
  EXPECT_EQ(read_error([] { models::read_ssh_preferences(Json::parse(R"([15])")); }),
            "invalid length 1, expected struct SshPreferences with 2 elements");
}

// Stored text is read without errors. Differences of case are accepted (FTPS, Key, AGENT,
// Interactive), while an empty string and one with a leading space fall back to ssh and password.
// Every string goes through both readers, so a protocol word gives the default auth type and an
// auth word gives the default protocol.
TEST(HostRecords, stored_enum_text_reads_leniently) {
  struct Case {
    const char* stored;
    HostProtocol protocol;
    AuthType auth;
  } cases[] = {
      {"FTPS", HostProtocol::Ftps, AuthType::Password}, {"ftp", HostProtocol::Ftp, AuthType::Password},
      {"Key", HostProtocol::Ssh, AuthType::Key},         {"AGENT", HostProtocol::Ssh, AuthType::Agent},
      {"Interactive", HostProtocol::Ssh, AuthType::Interactive}, {"", HostProtocol::Ssh, AuthType::Password},
      {" key", HostProtocol::Ssh, AuthType::Password},   {"\xE2\x84\xAA" "EY", HostProtocol::Ssh, AuthType::Key},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_protocol_from_str(c.stored), c.protocol) << c.stored;
    EXPECT_EQ(auth_type_from_str(c.stored), c.auth) << c.stored;
  }
}

// Each event writes its type tag first, then its fields. An absent status message is written as
// null, but retryable is left out entirely unless it is set, as the first three status cases show.
TEST(SessionRecords, are_written_with_their_tags_and_optional_keys) {
  struct Case {
    SessionEvent event;
    const char* json;
  } cases[] = {
      {DataEvent{{27, 91, 65}}, R"({"type":"data","bytes":[27,91,65]})"},
      {StatusEvent{"closed", "Shell exited", std::nullopt}, R"({"type":"status","state":"closed","message":"Shell exited"})"},
      {StatusEvent{"connecting", std::nullopt, std::nullopt}, R"({"type":"status","state":"connecting","message":null})"},
      {StatusEvent{"error", "gone", true}, R"({"type":"status","state":"error","message":"gone","retryable":true})"},
      {SshRouteEvent{SshRouteStage::HostKey, "b", 22, 1, 2},
       R"({"type":"sshRoute","stage":"hostKey","host":"b","port":22,"hop":1,"total":2})"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(to_json(c.event)), c.json);

  // The prompt's fields are written at the same level as id, not under a nested key, and an empty
  // prompt list is still written as an array.
  PromptRequest prompt{"p1", AuthPrompt{"h", 22, "u", 1, 1, "", "", {}}};
  EXPECT_EQ(text(to_json(prompt)),
            R"({"id":"p1","host":"h","port":22,"username":"u","hop":1,"total":1,"name":"","instructions":"",)"
            R"("prompts":[]})");
  prompt.prompt.prompts = {{"Password: ", false}, {"Code: ", true}};
  // Only the prompts array is compared, so the check holds whatever the other keys are; each
  // prompt writes text before echo.
  EXPECT_EQ(to_json(prompt)["prompts"].dump(), R"([{"text":"Password: ","echo":false},{"text":"Code: ","echo":true}])");

  EXPECT_EQ(text(to_json(TmuxSession{"$1", "main"})), R"({"id":"$1","name":"main"})");
  // An absent lastError is written as null in the forward record; the proxy record below shows it
  // as a plain string when set.
  EXPECT_EQ(text(to_json(LocalForwardInfo{"f", 8080, "db", 5432, std::nullopt})),
            R"({"id":"f","localPort":8080,"remoteHost":"db","remotePort":5432,"lastError":null})");
  EXPECT_EQ(text(to_json(SocksProxyInfo{"s", 1080, "refused"})), R"({"id":"s","localPort":1080,"lastError":"refused"})");
  EXPECT_EQ(text(to_json(ServerMetrics{1, 2, 3, 4, 5, 6})),
            R"({"cpuTotalTicks":1,"cpuIdleTicks":2,"memoryTotalBytes":3,"memoryUsedBytes":4,"diskTotalBytes":5,)"
            R"("diskUsedBytes":6})");
}

// File records keep their field order, and a transfer event writes error as null while it is
// running.
TEST(FileRecords, are_written_in_order_and_errors_carry_only_their_keys) {
  EXPECT_EQ(text(to_json(FileEntry{"a", "/a", false, 5, std::nullopt, std::nullopt})),
            R"({"name":"a","path":"/a","isDir":false,"size":5,"modified":null,"permissions":null})");
  EXPECT_EQ(text(to_json(TransferProgressEvent{"t", 0, 0, 0, TransferStatus::Failed, "nope"})),
            R"({"taskId":"t","bytesTransferred":0,"totalBytes":0,"speedBytesPerSec":0,"status":"failed","error":"nope"})");
  EXPECT_EQ(text(to_json(TransferProgressEvent{"t", 10, 20, 5, TransferStatus::Running, std::nullopt})),
            R"({"taskId":"t","bytesTransferred":10,"totalBytes":20,"speedBytesPerSec":5,"status":"running","error":null})");
  EXPECT_EQ(text(to_json(RemoteConnectResult{"c", "/home/u"})), R"({"connId":"c","initialDir":"/home/u"})");
  EXPECT_EQ(text(to_json(RemoteText{"x\n", "ab12", LineEndings::Crlf, true, false})),
            R"({"text":"x\n","revision":"ab12","lineEndings":"crlf","hasBom":true,"readOnly":false})");
  // The text error record writes code, plus only whichever of path and detail is non-empty, so an
  // empty string means absent here.
  struct Case {
    RemoteTextError error;
    const char* json;
  } errors[] = {
      {{RemoteTextErrorCode::Conflict, "", ""}, R"({"code":"conflict"})"},
      {{RemoteTextErrorCode::Cleanup, "/p/.x.tmp", ""}, R"({"code":"cleanup","path":"/p/.x.tmp"})"},
      {{RemoteTextErrorCode::Io, "", "broken pipe"}, R"({"code":"io","detail":"broken pipe"})"},
      {{RemoteTextErrorCode::NotRegular, "", ""}, R"({"code":"notRegular"})"},
      {{RemoteTextErrorCode::CommitUnknown, "", ""}, R"({"code":"commitUnknown"})"},
  };
  for (const auto& c : errors) EXPECT_EQ(text(to_json(c.error)), c.json);

  // The encoding reads positionally from a two-element array, line endings first and the BOM flag
  // second. The object form needs both keys.
  auto enc = read_remote_text_encoding(Json::parse(R"(["crlf",true])"));
  EXPECT_EQ(enc.line_endings, LineEndings::Crlf);
  EXPECT_TRUE(enc.has_bom);
  EXPECT_EQ(read_error([] { read_remote_text_encoding(Json::parse(R"({"lineEndings":"lf"})")); }),
            "missing field `hasBom`");
  // The direction reader matches case exactly, like the payload reader: Upload is refused, and the
  // message lists both accepted spellings.
  EXPECT_EQ(read_error([] { kTransferDirection.read(Json("Upload")); }),
            "unknown variant `Upload`, expected `upload` or `download`");
}

// Directories come first, then files. Within each group, names are compared lower-cased, so y
// sorts before Z and a before b. b and B compare equal and keep their input order, which is what
// stable means here. The two-byte name sorts last, after every ASCII letter.
TEST(FileRecords, listings_sort_directories_first_then_by_lower_cased_name_stably) {
  std::vector<FileEntry> entries;
  for (auto [name, dir] : std::initializer_list<std::pair<const char*, bool>>{
           {"b", false}, {"Z", true}, {"a", false}, {"B", false}, {"\xC3\x84", false}, {"y", true}}) {
    FileEntry e;
    e.name = name;
    e.is_dir = dir;
    entries.push_back(e);
  }
  sort_file_entries(entries);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"y", "Z", "a", "b", "B", "\xC3\x84"}));
}

// A default preview still writes a null token, empty arrays and zero counts. Enum fields such as
// format, status and reason are written in camel case.
TEST(ServiceRecords, are_written_in_order_with_nulls) {
  ProfilePreview empty;
  EXPECT_EQ(text(to_json(empty)), R"({"token":null,"hosts":[],"files":[],"omitted":0,"ready":0})");
  ProfilePreview preview{"tok",
                         {ProfileRow{"web", "h", 22, "u", std::nullopt, ProfileFormat::CloudDigitalOcean,
                                     FileProfileStatus::Existing}},
                         {FileReport{"a.xsh", FileIssue::XshellArchive}},
                         1,
                         0};
  EXPECT_EQ(text(to_json(preview)),
            R"({"token":"tok","hosts":[{"label":"web","host":"h","port":22,"username":"u","proxyJump":null,)"
            R"("format":"cloudDigitalOcean","status":"existing"}],"files":[{"fileName":"a.xsh","reason":"xshellArchive"}],)"
            R"("omitted":1,"ready":0})");
  EXPECT_EQ(text(to_json(UpdateDownloadProgress{100, std::nullopt, std::nullopt, "downloading"})),
            R"({"downloadedBytes":100,"totalBytes":null,"percent":null,"stage":"downloading"})");
  // The constructor takes role first, yet content is written first, so the order of the written
  // keys is set by the writer and not by the field order.
  EXPECT_EQ(text(to_json(AiChatMessage{"user", "hi"})), R"({"content":"hi","role":"user"})");
  EXPECT_EQ(text(to_json(AiChatReply{"a", std::nullopt, "m"})), R"({"content":"a","reasoning":null,"model":"m"})");
  EXPECT_EQ(text(to_json(BackupImportSummary{1, 2, 3})), R"({"foldersImported":1,"hostsImported":2,"hostsSkipped":3})");
  EXPECT_EQ(text(to_json(GeneratedKeypair{"/k", "/k.pub", "ssh-ed25519 AAAA", "SHA256:x"})),
            R"({"privateKeyPath":"/k","publicKeyPath":"/k.pub","publicKey":"ssh-ed25519 AAAA","fingerprint":"SHA256:x"})");
}

// Unknown keys are ignored, and missing keys get defaults: not mandatory, empty notes, no date and
// no platforms. pubDate may be null, but a null mandatory is refused. So null is accepted only
// where a field is optional, not where it merely has a default.
TEST(ServiceRecords, update_manifest_and_chat_messages_read_with_defaults_and_strict_nulls) {
  auto m = read_update_manifest(Json::parse(R"({"version":"1.2.0","extra":1})"));
  EXPECT_EQ(m.version, "1.2.0");
  EXPECT_FALSE(m.mandatory);
  EXPECT_EQ(m.notes, "");
  EXPECT_FALSE(m.pub_date);
  EXPECT_TRUE(m.platforms.empty());
  EXPECT_FALSE(read_update_manifest(Json::parse(R"({"version":"1","pubDate":null})")).pub_date);
  EXPECT_EQ(read_error([] { read_update_manifest(Json::parse(R"({"version":"1","mandatory":null})")); }),
            "invalid type: null, expected a boolean");
  // A platform entry needs url even though the outer record accepts extra keys; a null sha256 is
  // accepted.
  EXPECT_EQ(read_error([] { read_update_manifest(Json::parse(R"({"version":"1","platforms":{"linux-x86_64":{}}})")); }),
            "missing field `url`");
  auto p = read_update_manifest(
      Json::parse(R"({"version":"1","platforms":{"linux-x86_64":{"url":"https://x/a","sha256":null}}})"));
  EXPECT_EQ(p.platforms.at("linux-x86_64").url, "https://x/a");
  // One list may mix forms: a two-element array in role-then-content order, and an object with an
  // extra key. A bare object given in place of the list is refused as a map.
  auto msgs = read_ai_chat_messages(Json::parse(R"([["user","hi"],{"content":"yo","role":"assistant","n":1}])"));
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].role, "user");
  EXPECT_EQ(msgs[1].content, "yo");
  EXPECT_EQ(read_error([] { read_ai_chat_messages(Json::parse(R"({"role":"user"})")); }),
            "invalid type: map, expected a sequence");
}

// Bytes that are not valid UTF-8 do not make writing throw: each bad byte in these fields comes
// out as the replacement character, and the field around it is kept.
TEST(Records, invalid_utf8_in_text_is_written_as_replacement_character) {
  HostEntry h;
  h.label = "caf\xE9";
  h.username = "\xFF" "root";
  std::string out;
  ASSERT_NO_THROW(out = text(to_json(h)));
  EXPECT_NE(out.find("\"label\":\"caf\xEF\xBF\xBD\""), std::string::npos);
  EXPECT_NE(out.find("\"username\":\"\xEF\xBF\xBDroot\""), std::string::npos);
  EXPECT_NO_THROW(text(to_json(FileEntry{"\x80", "/\x80", false, 0, std::nullopt, std::nullopt})));
}

namespace {

// Texts where a hand-written JSON writer can part from the library's: escapes, every control
// character, DEL, multi-byte characters, and broken UTF-8 of every kind (stray continuation
// bytes, sequences cut short in the middle and at the end, overlong forms, surrogates, code
// points past U+10FFFF, bytes that never start a sequence).
const std::vector<std::string>& tricky_texts() {
  // Built once, on first use, and shared by three tests; the static keeps the vector for the rest
  // of the run.
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> t = {"",
                                  "plain",
                                  "say \"hi\"",
                                  "back\\slash\\",
                                  "/slash/",
                                  "tab\tnew\nline\rret\bbs\fff",
                                  std::string("nul\0in", 6),
                                  "\x7F del",
                                  "caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x9A\x80",
                                  "\xEF\xBB\xBF bom, \xEF\xBF\xBD replacement, \xF4\x8F\xBF\xBF last",
                                  "caf\xE9",
                                  "\x80 lone continuation",
                                  "\xC3",
                                  "cut \xE4\xB8",
                                  "cut \xF0\x9F\x9A",
                                  "\xE4\xB8 then ascii",
                                  "\xC0\x80 overlong nul",
                                  "\xE0\x80\xAF overlong slash",
                                  "\xF0\x80\x80\xAF",
                                  "\xED\xA0\x80 surrogate",
                                  "\xF4\x90\x80\x80 past the end",
                                  "\xF5\x80\x80\x80",
                                  "\xFE\xFF",
                                  "mixed \"\xFF\" and \x01",
                                  "\xC3\xA9\xC3"};
    // Adds each of the 32 control characters, 0 to 0x1F, between two plain letters, so both
    // writers must escape every one of them in the same way.
    for (int c = 0; c < 0x20; ++c) t.push_back("c" + std::string(1, static_cast<char>(c)) + "c");
    return t;
  }();
  return texts;
}

}  // namespace

// The streaming writer, fed by text_of(h), must match the library dump of to_json(h) exactly. The
// same text must also read back through entry_of to an equal host, so text_of and entry_of are
// checked as a round trip as well.
TEST(HostRecords, the_streaming_writer_gives_the_record_form_byte_for_byte) {
  auto same = [](const HostEntry& h) {
    std::string streamed;
    append_json(streamed, text_of(h));
    EXPECT_EQ(streamed, text(to_json(h)));
    EXPECT_EQ(entry_of(text_of(h)), h);
  };
  HostEntry bare;
  same(bare);
  // Each tricky text in every text field at once, present and empty optional fields alike.
  for (const auto& t : tricky_texts()) {
    SCOPED_TRACE(::testing::PrintToString(t));
    HostEntry h;
    // Chained assignment puts the same text into all six required text fields.
    h.id = h.label = h.group = h.host = h.username = h.color_tag = t;
    // The text also goes into all five optional fields, so none of them is left null.
    h.folder_id = h.private_key_path = h.default_remote_dir = h.proxy_jump = h.last_connected_at = t;
    same(h);
  }
  // Every enumeration value, flag and the port's extremes.
  for (auto protocol : {HostProtocol::Ssh, HostProtocol::Ftp, HostProtocol::Ftps})
    for (auto auth : {AuthType::Password, AuthType::Key, AuthType::Agent, AuthType::Interactive})
      for (std::uint16_t port : {0, 22, 65535}) {
        HostEntry h;
        h.protocol = protocol;
        h.auth_type = auth;
        h.port = port;
        h.has_password = port == 0;
        h.has_passphrase = port == 22;
        h.ftps_implicit = port == 65535;
        // The folder id is present but empty. entry_of must give back an equal host, so an empty
        // string has to round-trip as distinct from null.
        h.folder_id = "";
        same(h);
      }
}

// listing_json_text must produce the same bytes as dumping the whole vector. It is tried on an
// empty listing, one default entry, the tricky texts and seeded random listings.
TEST(FileRecords, the_listing_writer_gives_the_record_form_byte_for_byte) {
  auto same = [](const std::vector<FileEntry>& entries) {
    EXPECT_EQ(listing_json_text(entries), text(to_json(entries)));
  };
  same({});
  same({FileEntry{}});
  // Each tricky text in every text field, with and without the optional fields, at the size's
  // extremes and as a directory and a file.
  std::vector<FileEntry> tricky;
  for (const auto& t : tricky_texts()) {
    for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{4096}, ~std::uint64_t{0}}) {
      // A size of 0 also sets the directory flag. Each text therefore appears once as a directory
      // and as a file at 4096 and at the largest 64-bit size. Every entry is pushed twice: once
      // with both optionals null, and once with both set to the text.
      FileEntry e{t, "/d/" + t, size == 0, size, std::nullopt, std::nullopt};
      tricky.push_back(e);
      e.modified = t;
      e.permissions = t;
      tricky.push_back(e);
    }
  }
  same(tricky);
  // Random listings of names drawn from bytes that make and break UTF-8 and need escapes.
  std::uint32_t seed = 4242;
  auto next = [&seed] {
    // Unsigned 32-bit arithmetic wraps on overflow; the shift drops the low 8 bits and leaves 24.
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  const unsigned char alphabet[] = {'a', 'Z', '.', ' ', '"', '\\', '/', 0x00, 0x0A, 0x1F, 0x7F,
                                    0x80, 0xC3, 0xA4, 0xE2, 0x82, 0xAC, 0xED, 0xF0, 0x9F, 0xFF};
  for (int listing = 0; listing < 200; ++listing) {
    // Each listing has up to 39 entries, and each name has up to 23 bytes drawn from the alphabet.
    std::vector<FileEntry> entries(next() % 40);
    for (auto& e : entries) {
      for (std::size_t i = next() % 24; i > 0; --i) e.name += static_cast<char>(alphabet[next() % sizeof alphabet]);
      e.path = "/srv/" + e.name;
      e.is_dir = next() % 2 == 0;
      e.size = (std::uint64_t{next()} << 32) ^ next();
      // About two in three entries get a modified time, and separately permissions. The
      // permissions are the first 9 bytes of the name, so they too may cut a multi-byte sequence.
      if (next() % 3 != 0) e.modified = "2024-0" + std::to_string(1 + next() % 9) + "-01 12:00";
      if (next() % 3 != 0) e.permissions = e.name.substr(0, 9);
    }
    same(entries);
  }
}

// Starting out with a non-empty buffer shows that append_json_string appends and does not replace.
TEST(Records, json_strings_are_written_as_the_library_writes_them) {
  auto check = [](const std::string& s) {
    std::string out = "x";  // appended after what is already there
    core::append_json_string(out, s);
    ASSERT_EQ(out, "x" + text(Json(s))) << ::testing::PrintToString(s);
  };
  for (const auto& t : tricky_texts()) check(t);
  // Every one- and two-byte text, and every three-byte text that starts with a lead byte.
  for (int a = 0; a < 256; ++a) {
    check(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b) {
      check({static_cast<char>(a), static_cast<char>(b)});
      if (a >= 0xE0 && a <= 0xF4 && (b & 0xC0) == 0x80)
        for (int c = 0; c < 256; c += 7) check({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
    }
  }
  // Longer texts drawn from bytes that make and break sequences, with a fixed seed.
  std::uint32_t seed = 12345;
  const unsigned char alphabet[] = {'a', '"', '\\', 0x01, 0x1F, 0x7F, 0x80, 0xBF, 0xC2, 0xC3, 0xE0, 0xE4,
                                    0xED, 0xF0, 0xF4, 0xF5, 0xA0, 0x90, 0x8F, 0xFF};
  for (int n = 0; n < 20000; ++n) {
    std::string s;
    seed = seed * 1103515245u + 12345u;
    // The top 4 bits give a length of 0 to 15 bytes. Each byte then comes from the next state's
    // bits 16 and up, reduced modulo the 20-letter alphabet.
    const std::size_t length = seed >> 28;
    for (std::size_t i = 0; i < length; ++i) {
      seed = seed * 1103515245u + 12345u;
      s += static_cast<char>(alphabet[(seed >> 16) % sizeof alphabet]);
    }
    check(s);
  }
}

// written_json wraps text that is already JSON so it can travel inside a Json value, and
// written_text gives that text back. Binary data, a string, an object with the key written-json
// and an array holding the text all give nothing.
TEST(Records, written_json_travels_as_its_own_text) {
  const Json written = core::written_json(R"([{"a":1}])");
  ASSERT_TRUE(core::written_text(written));
  EXPECT_EQ(*core::written_text(written), R"([{"a":1}])");
  // Ordinary values are never taken for written text.
  EXPECT_FALSE(core::written_text(Json::binary({0x5b, 0x5d})));
  EXPECT_FALSE(core::written_text(Json("[]")));
  EXPECT_FALSE(core::written_text(Json::object({{"written-json", "[]"}})));
  EXPECT_FALSE(core::written_text(Json::array({"[]"})));
  std::string out;
  core::append_reply_value(out, written);
  core::append_reply_value(out, Json::object({{"k", "v\x01"}}));
  EXPECT_EQ(out, R"([{"a":1}]{"k":"v\u0001"})");
}

// reply_text must put written text inside {"ok":...} or {"err":...}, whatever capacity the string
// that holds it has.
TEST(Records, reply_text_wraps_written_text_whatever_room_its_buffer_has) {
  const std::string body = "[\"" + std::string(200, 'x') + "\"]";
  auto written_with_capacity = [&](std::size_t capacity) {
    std::string text;
    text.reserve(capacity);
    text += body;
    // reserve may give more room than asked, so the exact-fit case asks shrink_to_fit to drop the
    // spare room.
    if (capacity == body.size()) text.shrink_to_fit();
    return core::written_json(std::move(text));
  };
  // An exact fit (the wrapper needs a new buffer), one byte short of the wrapper, and room to spare.
  for (std::size_t capacity : {body.size(), body.size() + 6, body.size() + 7, body.size() + 64}) {
    SCOPED_TRACE(capacity);
    EXPECT_EQ(core::reply_text(true, written_with_capacity(capacity)), "{\"ok\":" + body + "}");
    EXPECT_EQ(core::reply_text(false, written_with_capacity(capacity)), "{\"err\":" + body + "}");
  }
  EXPECT_EQ(core::reply_text(true, core::written_json("[]")), R"({"ok":[]})");
  // Ordinary values are dumped, the written-text marker's look-alikes included.
  EXPECT_EQ(core::reply_text(false, Json("Host not found")), R"({"err":"Host not found"})");
  EXPECT_EQ(core::reply_text(true, Json(nullptr)), R"({"ok":null})");
  // The look-alike object is dumped whole, with its key, and is not unwrapped.
  EXPECT_EQ(core::reply_text(true, Json::object({{"written-json", "[]"}})), R"({"ok":{"written-json":"[]"}})");
}
