/*
 * Exercises the profile import parsers through their public entry points and checks what each one
 * accepts, rejects and counts as skipped. `parse_putty_reg` and `parse_inventory` are fed text
 * directly. The `Files` helper writes bytes into a temporary home and reads them back through
 * `parse_source`, so the checks can cover extension dispatch, text encodings, file-type checks and
 * size limits. Each `ParsedSource` carries hosts in input order, a `skipped` count and
 * `skipped_entries` with one reason each. Tests assert that the count and the list agree.
 */
#include "storage/profile_import.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "storage_test_support.h"

namespace fs = std::filesystem;
using namespace profile_import;
using storage_test::TempDir;
using storage_test::write_file;

namespace {

// Sessions here are listed in file order. Only "web one" and "bad%G1name" become hosts: %20
// decodes to a space, and the invalid escape %G1 is kept as written. Four sessions are skipped for
// user, port, proxy and protocol reasons; the lower-case key path still counts as a session. The
// nested "deeper\\key" key and the key outside Sessions yield nothing and are not counted as
// skipped.
const std::string kReg =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\web%20one]\r\n"
    "\"HostName\"=\"web.example.com\"\r\n"
    "\"PortNumber\"=dword:00000016\r\n"
    "\"ProxyMethod\"=dword:00000000\r\n"
    "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\bad%G1name]\r\n"
    "\"HostName\"=\"admin@db1\"\r\n"
    "\"Protocol\"=\"SSH\"\r\n"
    "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\conflicting]\r\n"
    "\"HostName\"=\"admin@db1\"\r\n"
    "\"UserName\"=\"root\"\r\n"
    "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\zero-port]\r\n"
    "\"HostName\"=\"h\"\r\n"
    "\"PortNumber\"=dword:00000000\r\n"
    "[hkey_current_user\\software\\simontatham\\putty\\sessions\\proxied]\r\n"
    "\"HostName\"=\"h\"\r\n"
    "\"ProxyMethod\"=dword:1\r\n"
    "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\telnet]\r\n"
    "\"HostName\"=\"h\"\r\n"
    "\"Protocol\"=\"telnet\"\r\n"
    "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\deeper\\key]\r\n"
    "\"HostName\"=\"deeper\"\r\n"
    "[HKEY_CURRENT_USER\\Software\\Other]\r\n"
    "\"HostName\"=\"ignored\"\r\n";

// Encodes ASCII only: each byte becomes one UTF-16 unit after the byte order mark, with the zero
// high byte placed second for little-endian and first for big-endian.
std::string utf16(const std::string& utf8, bool little) {
  std::string out = little ? std::string("\xFF\xFE") : std::string("\xFE\xFF");
  for (unsigned char c : utf8) {  // the fixtures are ASCII
    out.push_back(little ? static_cast<char>(c) : '\0');
    out.push_back(little ? '\0' : static_cast<char>(c));
  }
  return out;
}

// Host labels in parse order, so one vector comparison checks both which sessions were kept and
// their order.
std::vector<std::string> labels(const ParsedSource& s) {
  std::vector<std::string> out;
  for (const auto& h : s.hosts) out.push_back(h.label);
  return out;
}

// A temporary directory acting as the home directory, with USER "me", so parsers that fall back to
// the environment's user get a known default.
struct Files {
  TempDir tmp;
  core::MapEnvironment env;
  Files() {
    env.values["USER"] = "me";
    env.values["HOME"] = tmp.path().string();
  }
  fs::path put(const std::string& name, const std::string& bytes) {
    write_file(tmp / name, bytes);
    return tmp / name;
  }
  // Writes the bytes under the given name first, because `parse_source` reads from disk and picks
  // the parser from the file name.
  std::variant<ParsedSource, FileIssue> parse(const std::string& name, const std::string& bytes) {
    return parse_source(put(name, bytes), env);
  }
};

}  // namespace

TEST(ProfileImportReg, sessions_values_and_names_follow_the_export_grammar) {
  auto parsed = parse_putty_reg(kReg, "me");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->format, ProfileFormat::Putty);
  // Percent escapes in key names are decoded only when valid; "bad%G1name" is kept as written
  // instead of failing the session.
  EXPECT_EQ(labels(*parsed), (std::vector<std::string>{"web one", "bad%G1name"}));
  // Four skips: conflicting users, port 0, a non-zero ProxyMethod and a telnet protocol. The
  // nested key and the non-session key are not counted.
  EXPECT_EQ(parsed->skipped, 4u);
  EXPECT_EQ(parsed->hosts[0].host, "web.example.com");
  // PortNumber dword:00000016 is hexadecimal, so it reads as port 22.
  EXPECT_EQ(parsed->hosts[0].port, 22);
  EXPECT_EQ(parsed->hosts[0].username, "me");
  EXPECT_EQ(parsed->hosts[0].group, "PuTTY");
  // "admin@db1" is split at the '@' into user admin and host db1, and that user takes the place of
  // the default "me".
  EXPECT_EQ(parsed->hosts[1].host, "db1");
  EXPECT_EQ(parsed->hosts[1].username, "admin");
}

// An export writes "UserName"="" for every session saved without a user: that is no user given,
// the same as no UserName line, so the default user applies (or the one written in the host name).
TEST(ProfileImportReg, empty_user_name_means_no_user_given) {
  // `user` and `host` are both empty when the session must be skipped with `SkipReason::User`.
  struct Case {
    const char* name;
    std::string values;
    std::optional<std::string> user;  // nothing: the session is skipped
    std::optional<std::string> host;
  };
  // The last UserName line wins, and an empty one clears an earlier value ("set before empty"
  // gives "me"). A value made only of spaces is not empty and is rejected. A user given in the
  // host name agrees with an equal UserName but conflicts with a different one.
  const std::vector<Case> cases{
      {"empty", "\"HostName\"=\"web\"\r\n\"UserName\"=\"\"\r\n", "me", "web"},
      {"absent", "\"HostName\"=\"web\"\r\n", "me", "web"},
      {"set", "\"HostName\"=\"web\"\r\n\"UserName\"=\"deploy\"\r\n", "deploy", "web"},
      {"empty, user in host", "\"HostName\"=\"admin@db1\"\r\n\"UserName\"=\"\"\r\n", "admin", "db1"},
      {"absent, user in host", "\"HostName\"=\"admin@db1\"\r\n", "admin", "db1"},
      {"set, same user in host", "\"HostName\"=\"admin@db1\"\r\n\"UserName\"=\"admin\"\r\n", "admin", "db1"},
      {"set, other user in host", "\"HostName\"=\"admin@db1\"\r\n\"UserName\"=\"root\"\r\n", {}, {}},
      {"empty before set", "\"HostName\"=\"web\"\r\n\"UserName\"=\"\"\r\n\"UserName\"=\"late\"\r\n", "late", "web"},
      {"set before empty", "\"HostName\"=\"web\"\r\n\"UserName\"=\"early\"\r\n\"UserName\"=\"\"\r\n", "me", "web"},
      {"blank", "\"HostName\"=\"web\"\r\n\"UserName\"=\"  \"\r\n", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The older REGEDIT4 header is accepted as well as the "Version 5.00" one.
    auto parsed = parse_putty_reg("REGEDIT4\r\n[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\s]\r\n" + c.values, "me");
    ASSERT_TRUE(parsed);
    if (!c.user) {
      EXPECT_TRUE(parsed->hosts.empty());
      ASSERT_EQ(parsed->skipped_entries.size(), 1u);
      EXPECT_EQ(parsed->skipped_entries[0].reason, SkipReason::User);
      continue;
    }
    ASSERT_EQ(parsed->hosts.size(), 1u);
    EXPECT_EQ(parsed->hosts[0].username, *c.user);
    EXPECT_EQ(parsed->hosts[0].host, *c.host);
    EXPECT_TRUE(parsed->skipped_entries.empty());
  }
}

// Every entry that gives no candidate is listed with its own name and the first reason that kept
// it out, and the list and the count always agree.
TEST(ProfileImportReg, skipped_sessions_carry_their_reason) {
  auto parsed = parse_putty_reg(kReg, "me");
  ASSERT_TRUE(parsed);
  std::vector<std::pair<std::string, SkipReason>> got;
  for (const auto& e : parsed->skipped_entries) got.emplace_back(e.label, e.reason);
  // Reasons appear in the order the sessions occur in kReg.
  const std::vector<std::pair<std::string, SkipReason>> want{{"conflicting", SkipReason::User},
                                                             {"zero-port", SkipReason::Port},
                                                             {"proxied", SkipReason::Proxy},
                                                             {"telnet", SkipReason::NotSsh}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(parsed->skipped, got.size());

  Files f;
  // Uses bare "\n" line endings to show that CRLF is not required. A host starting with '-' counts
  // as a bad host, like a missing one, and a label whose %09 escape decodes to a tab is skipped
  // for its label.
  auto source = std::get<ParsedSource>(f.parse("mixed.reg",
      "REGEDIT4\n"
      "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\nohost]\n\"UserName\"=\"u\"\n"
      "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\badhost]\n\"HostName\"=\"-oProxyCommand=x\"\n"
      "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\tab%09name]\n\"HostName\"=\"h\"\n"
      "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\ok]\n\"HostName\"=\"h\"\n\"UserName\"=\"\"\n"));
  // "ok" is kept even though its UserName is empty, since empty means no user was given.
  EXPECT_EQ(labels(source), std::vector<std::string>{"ok"});
  got.clear();
  for (const auto& e : source.skipped_entries) got.emplace_back(e.label, e.reason);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, SkipReason>>{
                     {"nohost", SkipReason::Host}, {"badhost", SkipReason::Host}, {"tab\tname", SkipReason::Label}}));
  EXPECT_EQ(source.skipped, 3u);
}

TEST(ProfileImportReg, encodings_header_and_session_count) {
  Files f;
  // The same sessions must come out of plain UTF-8, UTF-8 with a byte order mark, and UTF-16 in
  // both byte orders. The ".REG" name shows that the extension is matched without regard to case.
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"utf8.reg", kReg}, {"bom.reg", "\xEF\xBB\xBF" + kReg}, {"le.REG", utf16(kReg, true)}, {"be.reg", utf16(kReg, false)}}) {
    auto r = f.parse(name, bytes);
    ASSERT_TRUE(std::holds_alternative<ParsedSource>(r)) << name;
    EXPECT_EQ(labels(std::get<ParsedSource>(r)), (std::vector<std::string>{"web one", "bad%G1name"})) << name;
  }
  auto cut = utf16(kReg, true);
  // Dropping the last byte leaves an odd number of bytes, which cannot be whole UTF-16 units, so
  // the file is unreadable rather than unsupported.
  EXPECT_EQ(std::get<FileIssue>(f.parse("cut.reg", cut.substr(0, cut.size() - 1))), FileIssue::Unreadable);
  // A little-endian byte order mark followed by one unpaired surrogate unit also fails to decode
  // and is reported as unreadable.
  EXPECT_EQ(std::get<FileIssue>(f.parse("lone.reg", std::string("\xFF\xFE\x00\xD8", 4))), FileIssue::Unreadable);
  // Keeps everything from the first newline onward and swaps the header for a lower-case one,
  // which is rejected: the header match is case-sensitive.
  EXPECT_EQ(std::get<FileIssue>(f.parse("lower.reg", "regedit4\n" + kReg.substr(kReg.find('\n')))), FileIssue::Unsupported);
  // A valid header with no sessions at all is reported as unsupported, not as an empty result.
  EXPECT_EQ(std::get<FileIssue>(f.parse("empty.reg", "REGEDIT4\n")), FileIssue::Unsupported);

  std::string many = "REGEDIT4\n";
  for (int i = 0; i < 1024; ++i)
    many += "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\s" + std::to_string(i) + "]\n\"HostName\"=\"h\"\n";
  // 1024 session keys is the most one file may hold.
  EXPECT_EQ(std::get<ParsedSource>(f.parse("many.reg", many)).hosts.size(), 1024u);
  // The 1025th key has no values, yet it alone makes the whole file unsupported. The limit counts
  // session keys, not hosts that were built.
  many += "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\extra]\n";
  EXPECT_EQ(std::get<FileIssue>(f.parse("many.reg", many)), FileIssue::Unsupported);
}

TEST(ProfileImportReg, value_grammars) {
  EXPECT_EQ(parse_reg_dword("dword:00000016"), 22u);
  // An optional '+' is allowed and hex digits may be upper or lower case; the maximum 32-bit value
  // still fits.
  EXPECT_EQ(parse_reg_dword("dword:+FfFfFfFf"), 0xFFFFFFFFu);
  // Leading zeros are allowed, but a value above 32 bits returns nothing instead of wrapping.
  EXPECT_EQ(parse_reg_dword("dword:0000000100000000"), std::nullopt);
  // Fifteen digits are accepted here because only the numeric value is bounded, not the digit
  // count.
  EXPECT_EQ(parse_reg_dword("dword:000000000000001"), 1u);
  // The "dword:" prefix is case-sensitive and needs at least one hex digit after an optional '+'.
  // A sign of '-' and other value types fail.
  for (std::string bad : {"DWORD:1", "dword:", "dword:+", "dword:-1", "dword:1g", "hex:01"})
    EXPECT_EQ(parse_reg_dword(bad), std::nullopt) << bad;
  EXPECT_EQ(parse_reg_string(R"("a\\b\"c")"), "a\\b\"c");
  EXPECT_EQ(parse_reg_string(R"("")"), "");
  // Rejected: any other escape, an unescaped inner quote, a missing opening or closing quote, and
  // an escaped final quote that leaves the string unclosed.
  for (std::string bad : {R"("a\nb")", R"("a"b")", R"(abc)", R"(")", R"("a\")"})
    EXPECT_EQ(parse_reg_string(bad), std::nullopt) << bad;
}

TEST(ProfileImportXshell, one_session_per_file_or_unsupported) {
  Files f;
  // Section names match without regard to case ("CONNECTION"), spaces around '=' are trimmed, the
  // port may carry a '+', and "SSH2" counts as SSH. The user comes from the
  // Connection:Authentication section.
  const std::string ok = "[CONNECTION]\nHost = 10.0.0.5\nPort=+2222\nProtocol=SSH2\n[Connection:Authentication]\nUserName=ops\n";
  auto r = f.parse("prod box.xsh", ok);
  ASSERT_TRUE(std::holds_alternative<ParsedSource>(r));
  const auto& s = std::get<ParsedSource>(r);
  ASSERT_EQ(s.hosts.size(), 1u);
  // The label is the file name without its extension.
  EXPECT_EQ(s.hosts[0].label, "prod box");
  EXPECT_EQ(s.hosts[0].host, "10.0.0.5");
  EXPECT_EQ(s.hosts[0].port, 2222);
  EXPECT_EQ(s.hosts[0].username, "ops");
  EXPECT_EQ(s.hosts[0].group, "Xshell");
  // A missing Port falls back to 22, and the protocol value is matched without regard to case.
  EXPECT_EQ(std::get<ParsedSource>(f.parse("noport.xsh", "[Connection]\nHost=h\nProtocol=ssh\n")).hosts[0].port, 22);

  // Each file holds one session, so any fault makes the whole file unsupported rather than
  // skipped: a non-SSH or missing protocol, no host, the wrong section, a port outside 1 to 65535
  // or one with no digits, and a host starting with '-'.
  for (const auto& text : {
           std::string("[Connection]\nHost=h\nProtocol=TELNET\n"),
           std::string("[Connection]\nHost=h\n"),
           std::string("[Connection]\nProtocol=SSH\n"),
           std::string("[Other]\nHost=h\nProtocol=SSH\n"),
           std::string("[Connection]\nHost=h\nProtocol=SSH\nPort=65536\n"),
           std::string("[Connection]\nHost=h\nProtocol=SSH\nPort=+\n"),
           std::string("[Connection]\nHost=h\nProtocol=SSH\nPort=0\n"),
           std::string("[Connection]\nHost=-h\nProtocol=SSH\n"),
       })
    EXPECT_EQ(std::get<FileIssue>(f.parse("s.xsh", text)), FileIssue::Unsupported) << text;
  // The .XTS extension alone decides this result; the contents are never parsed.
  EXPECT_EQ(std::get<FileIssue>(f.parse("archive.XTS", "not read")), FileIssue::XshellArchive);
}

TEST(ProfileImportCloud, aws_inventory_picks_usable_addresses_and_names) {
  // The AWS shape is recognised by "Reservations". A non-object reservation ("junk") and an empty
  // Instances list add nothing and are not counted as skipped.
  const std::string aws = R"({"Reservations": [
    {"Instances": [
      {"InstanceId": "i-1", "PrivateIpAddress": "10.0.1.7"},
      {"InstanceId": "i-2", "PublicIpAddress": "169.254.1.1", "PrivateIpAddress": "10.0.1.8",
       "Tags": [{"Key": "Name", "Value": "bad\tname"}, {"Key": "Name", "Value": "api"}]},
      {"InstanceId": "i-3", "Platform": "Windows", "PublicIpAddress": "1.2.3.4"},
      {"InstanceId": "i-4", "State": {"Name": "terminated"}, "PublicIpAddress": "1.2.3.4"},
      {"InstanceId": "i-5", "Ipv6Address": "2001:DB8::0001"},
      {"InstanceId": "i-6", "PublicIpAddress": "127.0.0.1"},
      {"PublicIpAddress": "1.2.3.4"}
    ]},
    {"Instances": []}, "junk"
  ]})";
  auto s = parse_inventory(aws, "me");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->format, ProfileFormat::CloudAws);
  // i-2 is labelled "api" because the first Name tag holds a tab and is rejected, so the next
  // valid Name tag is used. Untagged instances fall back to their InstanceId.
  EXPECT_EQ(labels(*s), (std::vector<std::string>{"i-1", "api", "i-5"}));
  EXPECT_EQ(s->hosts[0].host, "10.0.1.7");
  EXPECT_EQ(s->hosts[1].host, "10.0.1.8");
  // IPv6 addresses come out lower-case and in compressed form.
  EXPECT_EQ(s->hosts[2].host, "2001:db8::1");
  EXPECT_EQ(s->hosts[0].username, "ec2-user");
  // Skipped: the Windows instance, the terminated one, the one whose only address is loopback, and
  // the entry with no InstanceId.
  EXPECT_EQ(s->skipped, 4u);
}

TEST(ProfileImportCloud, digitalocean_prefers_public_then_v4) {
  // A list whose entries carry "id" and "networks" is read as droplets.
  const std::string droplets = R"([
    {"id": 1, "name": "six", "networks": {"v4": [{"type": "private", "ip_address": "10.0.0.2"}],
                                          "v6": [{"type": "public", "ip_address": "2a03:b0c0::1"}]}},
    {"id": 2, "name": "win", "image": {"distribution": "windows"},
     "networks": {"v4": [{"type": "public", "ip_address": "1.1.1.1"}]}},
    {"id": 3, "networks": {"v4": [{"type": "public", "ip_address": "1.1.1.2"}]}},
    {"id": -4, "name": "negative", "networks": {}}
  ])";
  auto s = parse_inventory(droplets, "me");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->format, ProfileFormat::CloudDigitalOcean);
  // Droplet 1 takes its public IPv6 address over its private IPv4 one. The Windows image, the
  // droplet with no name and the one with a negative id are skipped.
  EXPECT_EQ(labels(*s), std::vector<std::string>{"six"});
  EXPECT_EQ(s->hosts[0].host, "2a03:b0c0::1");
  EXPECT_EQ(s->hosts[0].username, "root");
  EXPECT_EQ(s->skipped, 3u);
}

TEST(ProfileImportCloud, azure_splits_address_lists_and_checks_the_admin_user) {
  // Azure entries give addresses as comma-separated strings. An empty publicIps falls through to
  // privateIps, and the first address in the list is used.
  const std::string vms = R"([
    {"name": "vm1", "publicIps": "", "privateIps": "10.1.0.4, 10.1.0.5", "osProfile": {"adminUsername": " ops "}},
    {"type": "microsoft.compute/virtualmachines", "name": "vm2", "privateIps": "10.1.0.6",
     "osProfile": {"adminUsername": "-admin"}},
    {"type": "Microsoft.Compute/virtualMachines", "name": "vm3", "publicIps": "1.2.3.4",
     "storageProfile": {"osDisk": {"osType": "Windows"}}},
    {"name": "vm4", "privateIps": ["10.1.0.7"]},
    {"id": 5, "name": "droplet-looking", "networks": {}, "publicIps": "8.8.8.8"}
  ])";
  auto s = parse_inventory(vms, "me");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->format, ProfileFormat::CloudAzure);
  // The entry with droplet-like fields still gets the Azure default user, so the whole list is
  // read with one format's rules.
  EXPECT_EQ(labels(*s), (std::vector<std::string>{"vm1", "droplet-looking"}));
  EXPECT_EQ(s->hosts[0].host, "10.1.0.4");
  // The admin user name is trimmed; "-admin" is rejected because it starts with '-'.
  EXPECT_EQ(s->hosts[0].username, "ops");
  EXPECT_EQ(s->hosts[1].username, "azureuser");
  // Skipped: vm2 for its user, vm3 for Windows, and vm4 because privateIps is an array rather than
  // a string.
  EXPECT_EQ(s->skipped, 3u);
}

TEST(ProfileImportCloud, shape_detection_and_entry_limit) {
  // An unrecognised shape gives no result at all, not an empty source. This covers empty objects
  // or lists, non-object entries, a non-array Reservations, invalid JSON, and an id without
  // networks.
  for (std::string bad : {"{}", "[]", "[1, \"x\"]", "{\"Reservations\": {}}", "not json", "[{\"id\": 1}]"})
    EXPECT_FALSE(parse_inventory(bad, "me")) << bad;
  std::string list = "[";
  for (int i = 0; i < 1024; ++i) list += (i ? "," : "") + std::string(R"({"name":"v","privateIps":"10.0.0.1"})");
  EXPECT_EQ(parse_inventory(list + "]", "me")->hosts.size(), 1024u);
  // Unlike skipped entries, a 1025th entry fails the whole inventory.
  EXPECT_FALSE(parse_inventory(list + R"(,{"name":"v","privateIps":"10.0.0.1"}])", "me"));
}

TEST(ProfileImportHosts, normalize_and_build_table) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {" [fe80::1%en0] ", "fe80::1%en0"}, {"db-1.example_x", "db-1.example_x"}, {"серверы", "серверы"},
      {"-h", std::nullopt},                {".h", std::nullopt},                {"a b", std::nullopt},
      {"fe80::1%", std::nullopt},          {"fe80::1%e/n", std::nullopt},       {"1:2", std::nullopt},
      {"[]", std::nullopt},                {std::string(256, 'a'), std::nullopt},
  };
  // Normalising trims spaces, strips brackets and keeps a zone suffix, and allows underscores and
  // non-ASCII names. It rejects a leading '-' or '.', inner spaces, an empty or slash-bearing
  // zone, a lone colon ("1:2"), empty brackets, and names of 256 characters.
  for (const auto& c : cases) EXPECT_EQ(normalize_import_host(c.in), c.out) << c.in;

  // Labels may be up to 128 characters long.
  EXPECT_TRUE(build_profile(std::string(128, 'l'), "h", 22, std::nullopt, ProfileFormat::Putty, "me"));
  EXPECT_FALSE(build_profile(std::string(129, 'l'), "h", 22, std::nullopt, ProfileFormat::Putty, "me"));
  EXPECT_FALSE(build_profile("a\tb", "h", 22, std::nullopt, ProfileFormat::Putty, "me"));
  // An '@' with nothing before it leaves an empty user, which is rejected.
  EXPECT_FALSE(build_profile("l", "@h", 22, std::nullopt, ProfileFormat::Putty, "me"));
  EXPECT_FALSE(build_profile("l", "h", 0, std::nullopt, ProfileFormat::Putty, "me"));
  // The split happens at the last '@', so "a@b@c" gives user "a@b" and host "c".
  auto at = build_profile("l", "a@b@c", 22, std::nullopt, ProfileFormat::Putty, "me");
  ASSERT_TRUE(at);
  EXPECT_EQ(at->username, "a@b");
  EXPECT_EQ(at->host, "c");
}

TEST(ProfileImportSource, dispatch_by_extension_and_openssh_group) {
  Files f;
  // The ".JSON" extension is matched without regard to case, and the inventory shape inside
  // decides the format.
  auto json = f.parse("servers.JSON", R"([{"name": "vm", "privateIps": "10.0.0.9"}])");
  EXPECT_EQ(std::get<ParsedSource>(json).format, ProfileFormat::CloudAzure);

  // A name with no known extension is read as an OpenSSH config. The block "Host -bad" is skipped
  // because its name starts with '-'.
  auto ssh = f.parse("myhosts", "Host web\n HostName %h.example.com\n ProxyJump jump\nHost -bad\n");
  ASSERT_TRUE(std::holds_alternative<ParsedSource>(ssh));
  const auto& s = std::get<ParsedSource>(ssh);
  ASSERT_EQ(s.hosts.size(), 1u);
  EXPECT_EQ(s.hosts[0].group, "OpenSSH");
  EXPECT_EQ(s.hosts[0].proxy_jump, "jump");
  EXPECT_EQ(s.skipped, 1u);
  // An Include that climbs out of the directory with ".." rejects the whole config.
  EXPECT_EQ(std::get<FileIssue>(f.parse("escape.conf", "Include ../x\n")), FileIssue::UnsafeConfig);

  EXPECT_EQ(std::get<FileIssue>(parse_source(f.tmp / "missing.json", f.env)), FileIssue::Unreadable);
  // A FIFO is not a regular file, so it is reported as unreadable without being opened for
  // reading, which would block.
  ASSERT_EQ(mkfifo((f.tmp / "pipe.reg").c_str(), 0600), 0);
  EXPECT_EQ(std::get<FileIssue>(parse_source(f.tmp / "pipe.reg", f.env)), FileIssue::Unreadable);
  // A symlink to a device is refused too, even though it has the .json extension.
  fs::create_symlink("/dev/zero", f.tmp / "zero.json");
  EXPECT_EQ(std::get<FileIssue>(parse_source(f.tmp / "zero.json", f.env)), FileIssue::Unreadable);
  // One byte over `kSessionFileLimit` makes the file unreadable before any parsing.
  std::string big(kSessionFileLimit + 1, ' ');
  EXPECT_EQ(std::get<FileIssue>(f.parse("big.json", big)), FileIssue::Unreadable);

  // The report keeps only the file name, without its directory, and replaces the invalid byte so
  // that the JSON stays valid UTF-8.
  auto report = report_file(fs::path("/x/bad\xff.reg"), FileIssue::Unsupported);
  EXPECT_EQ(core::dump_json(to_json(report)), "{\"fileName\":\"bad\xEF\xBF\xBD.reg\",\"reason\":\"unsupported\"}");
}
