import { describe, expect, it } from "vitest";
import type { FolderEntry, HostEntry } from "../bridge";
import { host } from "../test/fixtures";
import {
  initialForm,
  jumpCandidates,
  jumpSelectorValue,
  quickConfig,
  savePayload,
  validateForm,
  withImplicitTls,
  withProtocol,
  type EditorInputs,
  type HostForm,
} from "./hostForm";

const NEW_HOST: EditorInputs = { mode: "host", editingHost: null, defaultFolderId: null, defaultProtocol: "ssh" };
const FOLDERS: FolderEntry[] = [{ id: "f-ops", name: "Ops", parentId: null }];

function form(change: Partial<HostForm> = {}, inputs: EditorInputs = NEW_HOST): HostForm {
  return { ...initialForm(inputs), host: " db.internal ", username: " admin ", ...change };
}

describe("initial values", () => {
  it.each([
    ["a new host", NEW_HOST, { protocol: "ssh", port: "22", authType: "password", colorTag: "#38bdf8", jumpEnabled: false }],
    ["a new FTPS host", { ...NEW_HOST, defaultProtocol: "ftps" }, { port: "21", colorTag: "#34d399" }],
    ["a prefill without a type", { ...NEW_HOST, initialProfile: { host: "h", port: 2200 } }, { authType: "agent", port: "2200" }],
    [
      "a prefill with a route",
      { ...NEW_HOST, initialProfile: { proxyJump: " gate " }, initialAuthType: "interactive" },
      { authType: "interactive", jumpText: "gate", jumpEnabled: true, moreOpen: true },
    ],
    ["a prefill with route none", { ...NEW_HOST, initialProfile: { proxyJump: "NONE" } }, { jumpText: "", jumpEnabled: false }],
    [
      "an edited host",
      { ...NEW_HOST, editingHost: host({ port: 2022, folderId: "f-ops", colorTag: "", authType: "key", proxyJump: "a,b" }) },
      { port: "2022", folderId: "f-ops", colorTag: "#38bdf8", authType: "key", jumpText: "a,b", password: "", passphrase: "" },
    ],
    ["a new host in a folder", { ...NEW_HOST, defaultFolderId: "f-ops" }, { folderId: "f-ops" }],
  ] as const)("for %s", (_name, inputs, expected) => {
    expect(initialForm(inputs as EditorInputs)).toMatchObject(expected);
  });
});

describe("port defaults", () => {
  it.each([
    ["ssh", "22", "ftp", "21"],
    ["ssh", "2222", "ftp", "2222"],
    ["ftp", "21", "ssh", "22"],
    ["ftp", "21", "ftps", "21"],
  ] as const)("from %s on %s to %s gives %s", (from, port, to, expected) => {
    expect(withProtocol(form({ protocol: from, port }), to).port).toBe(expected);
  });

  it("flips 21 and 990 with implicit TLS only while the port is the old default", () => {
    const ftps = form({ protocol: "ftps", port: "21" });
    const implicit = withImplicitTls(ftps, true);
    expect(implicit.port).toBe("990");
    expect(withImplicitTls(implicit, false).port).toBe("21");
    expect(withImplicitTls(form({ protocol: "ftps", port: "2121" }), true).port).toBe("2121");
  });
});

describe("validation", () => {
  it.each([
    [{ host: "  " }, "host", "errHostRequired"],
    [{ username: "" }, "username", "errUserRequired"],
    [{ port: "0" }, "port", "errPortInvalid"],
    [{ port: "22.5" }, "port", "errPortInvalid"],
    [{ port: "65536" }, "port", "errPortInvalid"],
    [{ port: "-1" }, "port", "errPortInvalid"],
    [{ port: "" }, "port", "errPortInvalid"],
    [{ jumpEnabled: true, jumpText: " none " }, "jump", "jumpRequired"],
    [{ jumpEnabled: true, jumpText: "" }, "jump", "jumpRequired"],
    [{ host: "", username: "" }, "host", "errHostRequired"],
  ] as const)("refuses %j at %s", (change, field, message) => {
    expect(validateForm(form(change), "host")).toEqual({ field, message });
  });

  it.each([
    [{ port: "65535" }, "host"],
    [{ jumpEnabled: true, jumpText: "a,b,c,d,e,f,g,h" }, "host"],
    // The form checks a route only for being given; its hops and length are the backend's to refuse.
    [{ jumpEnabled: true, jumpText: "a,".repeat(9) }, "host"],
    [{ jumpEnabled: true, jumpText: "x".repeat(2049) }, "host"],
    [{ jumpEnabled: true, jumpText: "" }, "quick"],
    [{ protocol: "ftp", jumpEnabled: true, jumpText: "" }, "host"],
  ] as const)("accepts %j in %s mode", (change, mode) => {
    expect(validateForm(form(change as Partial<HostForm>), mode)).toBeNull();
  });
});

describe("the saved record", () => {
  const edited = (change: Partial<HostEntry>) => host({ id: "h-1", folderId: null, group: "Legacy", ...change });

  it.each([
    ["a new SSH host with a password", form({ password: "pw" }), null, {
      id: null, label: "db.internal", group: "Default", folderId: null, protocol: "ssh", host: "db.internal", port: 22,
      username: "admin", authType: "password", password: "pw", clearPassword: false, clearPassphrase: false, proxyJump: "",
      colorTag: "#38bdf8", ftpsImplicit: false,
    }],
    ["a host in a folder with a label", form({ folderId: "f-ops", label: " db " }), null, { label: "db", group: "Ops", folderId: "f-ops" }],
    ["a host leaving its folder", form({ folderId: "" }), edited({ folderId: "f-ops", group: "Ops" }), { id: "h-1", group: "Default", folderId: null }],
    ["a host without a folder keeps its group", form({ folderId: "" }), edited({}), { group: "Legacy" }],
    ["an FTP host saved after choosing a key", form({ protocol: "ftp", authType: "key", passphrase: "pp", password: "pw" }), null, { authType: "password", password: "pw" }],
    ["a key path typed under password auth", form({ privateKeyPath: "/k" }), null, { authType: "password", privateKeyPath: "/k" }],
    ["a key host with a passphrase", form({ authType: "key", passphrase: "pp", password: "ignored" }), null, { authType: "key", passphrase: "pp" }],
    ["a route of a jump-enabled SSH host", form({ jumpEnabled: true, jumpText: " gate " }), null, { proxyJump: "gate" }],
    ["a route on an FTP host is dropped", form({ protocol: "ftp", jumpEnabled: true, jumpText: "gate" }), null, { proxyJump: "" }],
    ["implicit TLS only for FTPS", form({ protocol: "ftp", ftpsImplicit: true }), null, { ftpsImplicit: false }],
    ["clearing a stored password", form({ clearPassword: true }), edited({ hasPassword: true }), { clearPassword: true }],
    ["a remote directory, trimmed", form({ defaultRemoteDir: " /srv " }), null, { defaultRemoteDir: "/srv" }],
  ] as const)("%s", (_name, values, editing, expected) => {
    expect(savePayload(values, editing as HostEntry | null, FOLDERS)).toMatchObject(expected);
  });

  it("leaves out empty secrets, key path and remote directory, so stored values stay", () => {
    const payload = savePayload(form(), edited({ hasPassword: true }), FOLDERS);
    for (const key of ["password", "passphrase", "privateKeyPath", "defaultRemoteDir"]) expect(payload).not.toHaveProperty(key);
  });

  it("builds a quick connection with the key path only for key auth", () => {
    expect(quickConfig(form({ privateKeyPath: "/k", password: "pw" }))).toEqual({
      protocol: "ssh", host: "db.internal", port: 22, username: "admin", authType: "password", password: "pw", ftpsImplicit: false,
    });
    expect(quickConfig(form({ authType: "key", privateKeyPath: "/k" }))).toMatchObject({ authType: "key", privateKeyPath: "/k" });
  });
});

describe("jump candidates", () => {
  const hosts = [
    host({ id: "a", label: "gate" }),
    host({ id: "b", label: "Twin" }),
    host({ id: "c", label: "twin" }),
    host({ id: "d", label: "with space" }),
    host({ id: "e", label: "None" }),
    host({ id: "f", label: "ftp-box", protocol: "ftp" }),
    host({ id: "g", label: "跳板-1" }),
    host({ id: "self", label: "self" }),
  ];

  it("offers alias-shaped, unique SSH labels other than the host itself", () => {
    expect(jumpCandidates(hosts, "self").map((entry) => entry.id)).toEqual(["a", "g"]);
  });

  it.each([
    [{ jumpText: "gate" }, "a"],
    [{ jumpText: "GATE" }, "a"],
    [{ jumpText: "a,b" }, "custom"],
    [{ jumpText: "admin@10.0.0.1" }, "custom"],
    [{ jumpText: "" }, ""],
    [{ jumpText: "none" }, ""],
    [{ jumpText: "gate", customRoute: true }, "custom"],
  ])("shows %j as %j", (change, expected) => {
    expect(jumpSelectorValue(form(change), jumpCandidates(hosts, "self"))).toBe(expected);
  });
});
