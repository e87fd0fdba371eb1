import { describe, expect, it } from "vitest";
import type { HostEntry } from "../bridge";
import { host } from "../test/fixtures";
import { hostAddress, jumpRoute, launchLinkFor, launchTarget, mergeLaunchIds } from "./launchLinks";


describe("mergeLaunchIds", () => {
  it.each<[string, string[], unknown[], string[]]>([
    ["appends in order", ["a"], ["b", "c"], ["a", "b", "c"]],
    ["drops ids already queued", ["a", "b"], ["b", "a", "c"], ["a", "b", "c"]],
    ["drops repeats within one answer", [], ["a", "a", "b"], ["a", "b"]],
    ["cuts to the first eight", ["1", "2", "3"], ["4", "5", "6", "7", "8", "9", "10"], ["1", "2", "3", "4", "5", "6", "7", "8"]],
    ["ignores entries that are not ids", [], [3, null, "", "a"], ["a"]],
  ])("%s", (_, queue, incoming, expected) => {
    expect(mergeLaunchIds(queue, incoming)).toEqual(expected);
  });

  it("queues eight distinct ids out of ten links with repeats", () => {
    let queue: string[] = [];
    for (const id of ["a", "b", "a", "c", "d", "e", "f", "g", "h", "i"]) queue = mergeLaunchIds(queue, [id]);
    expect(queue).toEqual(["a", "b", "c", "d", "e", "f", "g", "h"]);
  });
});

describe("host texts", () => {
  it.each<[string, Partial<HostEntry>, string]>([
    ["a name", { host: "web.internal", port: 22 }, "deploy@web.internal:22"],
    ["an IPv4 address", { host: "10.0.0.5", port: 2222 }, "deploy@10.0.0.5:2222"],
    ["an IPv6 address", { host: "fe80::1", port: 22 }, "deploy@[fe80::1]:22"],
    ["a bracketed IPv6 address", { host: "[::1]", port: 22 }, "deploy@[::1]:22"],
  ])("writes the address of %s", (_, overrides, expected) => {
    expect(hostAddress(host(overrides))).toBe(expected);
  });

  it.each<[string | null, string | null]>([
    [null, null],
    ["", null],
    ["none", null],
    ["NONE", null],
    ["  ", null],
    ["bastion", "bastion"],
    ["ops@jump:2200,bastion", "ops@jump:2200,bastion"],
  ])("reads the jump route %j as %j", (proxyJump, expected) => {
    expect(jumpRoute(host({ proxyJump }))).toBe(expected);
  });

  it("builds the launch link from the host id", () => {
    expect(launchLinkFor("0b6f3c1e-9a1d-4a55-9a3e-2f1c8b7d6e5f")).toBe(
      "tarnwick://open?profile=0b6f3c1e-9a1d-4a55-9a3e-2f1c8b7d6e5f",
    );
  });
});

describe("launchTarget", () => {
  const hosts = [host({ id: "ssh-1" }), host({ id: "ftp-1", protocol: "ftp" }), host({ id: "ftps-1", protocol: "ftps" })];
  it.each([
    ["a saved SSH host", "ssh-1", "ssh-1"],
    ["an FTP host", "ftp-1", null],
    ["an FTPS host", "ftps-1", null],
    ["an unknown id", "nope", null],
  ])("finds %s", (_, id, expected) => {
    expect(launchTarget(hosts, id)?.id ?? null).toBe(expected);
  });
});
