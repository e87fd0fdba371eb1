import { describe, expect, it } from "vitest";
import { checkGuideForm, normalizeHost, parseConnectionGuideCommand, validJumpList, validLoginUser, type GuideForm } from "./connectionTarget";

describe("parseConnectionGuideCommand", () => {
  it.each([
    ["ssh -p 2222 -J bastion admin@10.0.0.5", { intent: "pasted", host: "10.0.0.5", port: 2222, username: "admin", proxyJump: "bastion" }],
    ["ssh -p2222 host", { intent: "pasted", host: "host", port: 2222 }],
    ["ssh [::1]", { intent: "pasted", host: "::1", port: 22 }],
    ["ssh -J none host", { intent: "pasted", host: "host", port: 22 }],
    ["ssh -J NONE host", { intent: "pasted", host: "host", port: 22 }],
    ["  ssh.exe\t-l root   server.  ", { intent: "pasted", host: "server.", port: 22, username: "root" }],
    ["ssh -lroot -Jjump@b:2200,c 1.2.3", { intent: "pasted", host: "1.2.3", port: 22, username: "root", proxyJump: "jump@b:2200,c" }],
    // The host is what follows the last "@"; a login user may itself hold "@".
    ["ssh a@b@host", { intent: "pasted", host: "host", port: 22, username: "a@b" }],
    ["ssh 2001:DB8:0:0::1", { intent: "pasted", host: "2001:db8::1", port: 22 }],
    ["ssh Dávid@host", { intent: "pasted", host: "host", port: 22, username: "Dávid" }],
  ] as const)("reads %j", (text, want) => {
    expect(parseConnectionGuideCommand(text)).toEqual(want);
  });

  it.each([
    "",
    "   ",
    "ssh",
    "ssh -v host",
    "ssh host extra",
    "ssh user@host:22",
    "ssh -l a b@host",
    "ssh -p 22 -p 23 host",
    "ssh -p 0 host",
    "ssh -p 65536 host",
    "ssh -p",
    "ssh -J host",
    "ssh -J 'a b' host",
    "ssh -l -bad host",
    "ssh -l a\\b host",
    "scp host",
    "ssh 256.1.1.1",
    "ssh 01.2.3.4",
    "ssh -- host",
    "ssh host\nssh other",
    `ssh ${"a".repeat(1020)}`,
    "ssh [fe80::1%eth0]",
    "ssh \\user@host",
  ])("refuses %j", (text) => {
    expect(parseConnectionGuideCommand(text)).toBeNull();
  });
});

describe("normalizeHost", () => {
  it.each([
    ["10.0.0.5", "10.0.0.5"],
    [" server.example.com ", "server.example.com"],
    ["server.", "server."],
    ["1.2.3", "1.2.3"],
    ["1.2.3.4.5", "1.2.3.4.5"],
    ["under_score", "under_score"],
    ["[2001:db8::0:1]", "2001:db8::1"],
    ["::ffff:1.2.3.4", "::ffff:102:304"],
    ["256.1.1.1", null],
    ["01.2.3.4", null],
    ["-lead", null],
    ["trail-", null],
    ["a..b", null],
    ["", null],
    ["host name", null],
    ["[::1", null],
    ["::g", null],
    ["1:2:3", null],
    [`${"a".repeat(63)}.com`, `${"a".repeat(63)}.com`],
    [`${"a".repeat(64)}.com`, null],
    [Array(64).fill("abc").join("."), null], // 255 characters
  ])("%j gives %j", (text, want) => {
    expect(normalizeHost(text)).toBe(want);
  });
});

describe("login users and jump lists", () => {
  it.each([
    ["admin", false, true],
    ["_svc.deploy-1@corp", false, true],
    ["用户", false, true],
    ["corp\\alice", false, false],
    ["corp\\alice", true, true],
    ["\\alice", true, false],
    [".hidden", false, false],
    ["a b", false, false],
    ["a".repeat(128), false, true],
    ["a".repeat(129), false, false],
  ])("user %j (backslash %j) is %j", (text, backslash, want) => {
    expect(validLoginUser(text, backslash)).toBe(want);
  });

  it.each([
    ["none", true],
    ["None", true],
    ["bastion", true],
    ["ssh://ops@bastion.example:2222", true],
    ["a,b,c,d,e,f,g,h", true],
    ["a,b,c,d,e,f,g,h,i", false],
    ["[2001:db8::1]:22", true],
    ["2001:db8::1", true],
    ["host:0", false],
    ["a,none", false],
    ["a,,b", false],
    ["a b", false],
    ["us er@host", false],
    ["@host", false],
    ["ops@", false],
  ])("jump list %j is %j", (text, want) => {
    expect(validJumpList(text)).toBe(want);
  });
});

describe("checkGuideForm", () => {
  const form = (change: Partial<GuideForm>): GuideForm => ({ host: "", port: "22", username: "", jump: "", command: "", ...change });
  it.each([
    ["vps", { host: "203.0.113.10", username: " root " }, { intent: "vps", host: "203.0.113.10", port: 22, username: "root" }],
    ["vps", { host: "bad host", username: "" }, "invalidHost"],
    ["vps", { host: "h", username: "  " }, "usernameRequired"],
    ["vps", { host: "h", username: "-x" }, "invalidUsername"],
    ["vps", { host: "h", username: "corp\\x", port: "70000" }, "invalidPort"],
    ["vps", { host: "h", username: "u", jump: "ignored for direct" }, { intent: "vps", host: "h", port: 22, username: "u" }],
    ["gateway", { host: "h", username: "u", jump: " a , b " }, { intent: "gateway", host: "h", port: 22, username: "u", proxyJump: "a,b" }],
    ["gateway", { host: "h", username: "u", jump: "none" }, { intent: "gateway", host: "h", port: 22, username: "u" }],
    ["gateway", { host: "h", username: "u", jump: "a b" }, "invalidJump"],
    ["pasted", { command: "ssh h" }, { intent: "pasted", host: "h", port: 22 }],
    ["pasted", { command: "ssh -v h" }, "invalidCommand"],
  ] as const)("%s %j gives %j", (intent, change, want) => {
    expect(checkGuideForm(intent, form(change))).toEqual(want);
  });
});
