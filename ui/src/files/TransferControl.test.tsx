import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { mount, unmountAll } from "../test/render";
import { useTransferStore, type TransferTask, type TransferTaskStatus } from "../stores/transferStore";
import { TransferControl } from "./TransferControl";

function task(id: string, status: TransferTaskStatus, extra: Partial<TransferTask> = {}): TransferTask {
  return {
    id,
    connId: "c1",
    tabId: "view",
    fileName: `${id}.bin`,
    direction: "download",
    localPath: `/l/${id}.bin`,
    remotePath: `/r/${id}.bin`,
    bytesTransferred: 0,
    totalBytes: 0,
    speedBytesPerSec: 0,
    status,
    createdAt: 0,
    ...extra,
  };
}

function control(open = true) {
  const onOpenChange = vi.fn();
  const view = mount(<TransferControl tabId="view" open={open} canUpload onOpenChange={onOpenChange} onPickFiles={() => {}} />);
  return { view, onOpenChange };
}

afterEach(() => {
  unmountAll();
  act(() => useTransferStore.setState({ tasks: [] }));
});

describe("transfer popover", () => {
  it("counts active tasks while any runs, else all; Clear finished keeps active and other views' tasks", () => {
    const other = { ...task("o", "completed"), tabId: "other" };
    act(() =>
      useTransferStore.setState({
        tasks: [task("a", "running"), task("b", "completed"), task("c", "failed"), task("d", "queued"), task("e", "cancelled"), other],
      }),
    );
    const { view } = control();
    expect(view.get("transfer-subtitle").textContent).toBe("2 active");
    expect(view.get("transfer-active-count").textContent).toBe("2");
    act(() => view.get("transfer-clear").click());
    expect(useTransferStore.getState().tasks.map((t) => t.id)).toEqual(["a", "d", "o"]);

    act(() => useTransferStore.setState({ tasks: useTransferStore.getState().tasks.map((t) => ({ ...t, status: "completed" as const })) }));
    expect(view.get("transfer-subtitle").textContent).toBe("2 total");
    act(() => view.get("transfer-clear").click());
    expect(view.get("transfer-list").textContent).toBe("No transfers in this tab.");
    expect(useTransferStore.getState().tasks.map((t) => t.id)).toEqual(["o"]);
  });

  it("a row without a known size shows bytes and speed but no percent", () => {
    act(() => useTransferStore.setState({ tasks: [task("z", "running", { bytesTransferred: 2048, speedBytesPerSec: 4096 })] }));
    const { view } = control();
    expect(view.get("transfer-status").textContent).toBe("Transferring");
    const row = view.get("transfer-row");
    expect(row.textContent).toContain("2.0 KB");
    expect(row.textContent).toContain("4.0 KB/s");
    expect(row.querySelector("[role=progressbar]")!.getAttribute("aria-valuenow")).toBeNull();
  });

  it("a known size shows the percent while running", () => {
    act(() => useTransferStore.setState({ tasks: [task("p", "running", { bytesTransferred: 1, totalBytes: 3 })] }));
    const { view } = control();
    expect(view.get("transfer-status").textContent).toBe("33%");
  });

  it("Escape and a press outside close it; the close button hands focus back to the toggle", () => {
    const { view, onOpenChange } = control();
    act(() => {
      document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
    });
    expect(onOpenChange).toHaveBeenLastCalledWith(false);
    onOpenChange.mockClear();
    act(() => {
      document.body.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true }));
    });
    expect(onOpenChange).toHaveBeenLastCalledWith(false);
    act(() => view.get("transfer-close").click());
    expect(document.activeElement).toBe(view.get("transfer-toggle"));
  });

  it("closed, only the toggle shows, and it opens the popover", () => {
    const { view, onOpenChange } = control(false);
    expect(view.byTestId("transfer-popover")).toBeNull();
    act(() => view.get("transfer-toggle").click());
    expect(onOpenChange).toHaveBeenCalledWith(true);
  });
});
