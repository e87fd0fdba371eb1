import { describe, expect, it } from "vitest";
import {
  errorText,
  isRemoteTextError,
  parseHostKeyChallenge,
  tmuxErrorKind,
  transientConnectMessage,
} from "./errors";

const challenge = {
  status: "unknown",
  hostPort: "web.internal:22",
  algorithm: "ssh-ed25519",
  fingerprint: "SHA256:abc",
  expectedFingerprint: null,
  hop: 1,
  total: 2,
};

describe("errorText", () => {
  it.each([
    ["a text", "Folder name cannot be empty", "Folder name cannot be empty"],
    ["an Error", new Error("boom"), "boom"],
    ["an object with a message", { message: "nope" }, "nope"],
    ["a remote-text error object", { code: "io", detail: "EOF" }, '{"code":"io","detail":"EOF"}'],
    ["a number", 7, "7"],
    ["null", null, "null"],
    ["undefined", undefined, "undefined"],
  ])("shows %s as text", (_, error, text) => {
    expect(errorText(error)).toBe(text);
  });
});

describe("parseHostKeyChallenge", () => {
  it.each([
    ["an unknown key with every field", "HOST_KEY_CHALLENGE:" + JSON.stringify(challenge), challenge],
    [
      "a mismatch",
      'HOST_KEY_CHALLENGE:{"status":"mismatch","hostPort":"h:22","algorithm":"a","fingerprint":"f","expectedFingerprint":"g"}',
      { status: "mismatch", hostPort: "h:22", algorithm: "a", fingerprint: "f", expectedFingerprint: "g" },
    ],
    [
      "an unknown key without an expected fingerprint",
      'HOST_KEY_CHALLENGE:{"status":"unknown","hostPort":"h:22","algorithm":"a","fingerprint":"f"}',
      { status: "unknown", hostPort: "h:22", algorithm: "a", fingerprint: "f" },
    ],
    [
      "an Error carrying the text",
      new Error('HOST_KEY_CHALLENGE:{"status":"unknown","hostPort":"h:22","algorithm":"a","fingerprint":"f"}'),
      { status: "unknown", hostPort: "h:22", algorithm: "a", fingerprint: "f" },
    ],
  ])("reads %s", (_, error, expected) => {
    expect(parseHostKeyChallenge(error)).toEqual(expected);
  });

  it.each([
    ["an ordinary failure", "Authentication failed"],
    ["the prefix not at the start", ' HOST_KEY_CHALLENGE:{"status":"unknown"}'],
    ["invalid JSON", "HOST_KEY_CHALLENGE:{not json"],
    ["nothing after the prefix", "HOST_KEY_CHALLENGE:"],
    ["status pinned", 'HOST_KEY_CHALLENGE:{"status":"pinned","hostPort":"h:22","algorithm":"a","fingerprint":"f"}'],
    ["no fingerprint", 'HOST_KEY_CHALLENGE:{"status":"unknown","hostPort":"h:22","algorithm":"a"}'],
    ["a fingerprint that is not text", 'HOST_KEY_CHALLENGE:{"status":"unknown","hostPort":"h:22","algorithm":"a","fingerprint":1}'],
    ["no host and port", 'HOST_KEY_CHALLENGE:{"status":"unknown","algorithm":"a","fingerprint":"f"}'],
    ["a JSON array", "HOST_KEY_CHALLENGE:[1]"],
    ["a JSON null", "HOST_KEY_CHALLENGE:null"],
    ["a remote-text error object", { code: "io", detail: "x" }],
  ])("gives null for %s", (_, error) => {
    expect(parseHostKeyChallenge(error)).toBeNull();
  });
});

describe("transientConnectMessage", () => {
  it.each([
    ["SSH_TRANSIENT_CONNECT:Connection refused", "Connection refused"],
    ["SSH_TRANSIENT_CONNECT:  Timed out connecting to web:22 ", "Timed out connecting to web:22"],
    ["SSH_TRANSIENT_CONNECT:", ""],
    ["Authentication failed", null],
    ["Error: SSH_TRANSIENT_CONNECT:refused", null],
    ['HOST_KEY_CHALLENGE:{"status":"unknown"}', null],
  ])("reads %j as %j", (error, expected) => {
    expect(transientConnectMessage(error)).toBe(expected);
  });
});

describe("tmuxErrorKind", () => {
  it.each([
    ["TMUX_UNAVAILABLE: tmux is unavailable on the remote host", "unavailable"],
    ["TMUX_ATTACH_FAILED: tmux exited with status 1", "attachFailed"],
    ["TMUX_ATTACH_FAILED: tmux terminated by signal KILL", "attachFailed"],
    ["The selected SSH session has closed", null],
    ["tmux_unavailable", null],
    [" TMUX_UNAVAILABLE", null],
  ])("reads %j as %j", (error, expected) => {
    expect(tmuxErrorKind(error)).toBe(expected);
  });
});

describe("isRemoteTextError", () => {
  it.each([
    [{ code: "conflict" }, true],
    [{ code: "cleanup", path: "/srv/.x" }, true],
    [{ code: "io", detail: "EOF" }, true],
    [{ code: "somethingElse" }, false],
    [{ code: 3 }, false],
    ["conflict", false],
    [null, false],
    [["conflict"], false],
  ])("tells %j: %s", (value, expected) => {
    expect(isRemoteTextError(value)).toBe(expected);
  });
});
