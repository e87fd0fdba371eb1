import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { UpdateCheckResult } from "../bridge/types";
import { useLocaleThemeStore } from "../stores/localeThemeStore";
import { stubSystemAppearance } from "../test/environment";
import { mount, unmountAll } from "../test/render";
import { UpdateBadge } from "./UpdateBadge";
import { UpdateDialogHost } from "./UpdateDialog";
import { useUpdateStore } from "./updateStore";

const INFO: UpdateCheckResult = {
  hasUpdate: true,
  currentVersion: "1.0.0",
  latestVersion: "1.2.0",
  pubDate: "2026-12-01",
  mandatory: false,
  notes: "## 新功能\n- 一",
  notesEn: "## What's new\n- Faster <script>alert(1)</script>\n\n* Second",
  downloadUrl: null,
  sha256: null,
  homepage: "https://example.com/release",
  platformKey: "linux-x86_64",
  manifestUrl: "https://updates.example/latest.json",
};

beforeEach(() => {
  stubSystemAppearance("dark");
  useLocaleThemeStore.getState().setLocale("en");
  useUpdateStore.setState({
    status: "available",
    info: INFO,
    skippedVersion: null,
    modalOpen: true,
    downloading: false,
    progress: null,
    downloadedPath: null,
    errorMessage: null,
  });
});
afterEach(unmountAll);

describe("UpdateDialog", () => {
  it("shows the notes as text with headings and bullets, and the download page without an installer", () => {
    const view = mount(<UpdateDialogHost />);
    expect(view.get("update-title").textContent).toBe("Update Available: v1.2.0");
    const notes = view.get("update-notes");
    expect(notes.querySelector("h4")?.textContent).toBe("What's new");
    expect(notes.querySelectorAll('[data-note="item"]').length).toBe(2);
    expect(notes.querySelector("script")).toBeNull();
    expect(notes.textContent).toContain("<script>alert(1)</script>");
    expect(view.byTestId("update-now")).toBeNull();
    expect(view.get("update-download-page").textContent).toBe("Download Page");
    expect(view.get("update-skip")).not.toBeNull();
  });

  it("hides skip for a mandatory update and shows the size without a known length", () => {
    useUpdateStore.setState({
      info: { ...INFO, mandatory: true, downloadUrl: "https://updates.example/t.deb" },
      downloading: true,
      progress: { downloadedBytes: 2048, totalBytes: null, percent: null, stage: "downloading" },
    });
    const view = mount(<UpdateDialogHost />);
    expect(view.byTestId("update-skip")).toBeNull();
    expect(view.get("update-important").textContent).toBe("Important");
    const progress = view.get("update-progress");
    expect(progress.textContent).toContain("Downloading installer...");
    expect(progress.textContent).toContain("2.0 KB");
    expect((progress.querySelector('[style]') as HTMLElement).style.width).toBe("15%");
    expect(view.get<HTMLButtonElement>("update-now").disabled).toBe(true);
  });

  it("shows the badge only while an update is offered", () => {
    const view = mount(<UpdateBadge />);
    expect(view.get("update-badge").textContent).toBe("v1.2.0");
    expect(view.get("update-badge").title).toBe("Update v1.2.0 available");
    view.unmount();
    useUpdateStore.setState({ skippedVersion: "1.2.0" });
    expect(mount(<UpdateBadge />).byTestId("update-badge")).toBeNull();
  });
});
