import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { click, keyDown, mount, typeValue, unmountAll, type Mounted } from "../test/render";
import ConnectionGuide from "./ConnectionGuide";

function typeArea(area: HTMLTextAreaElement, value: string) {
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(area, value);
    area.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

const stepMarks = (view: Mounted) =>
  Array.from(view.get("guide-steps").querySelectorAll("li")).map((li) => `${li.getAttribute("aria-current") ?? "-"}:${li.textContent}`);

afterEach(unmountAll);

describe("ConnectionGuide", () => {
  it("reads a pasted command and hands the result over from the review", () => {
    const onConfigure = vi.fn();
    const view = mount(<ConnectionGuide onClose={() => {}} onConfigure={onConfigure} />);
    expect(view.byTestId("guide-workspaces")).toBeNull();
    expect(document.activeElement?.textContent).toBe("How will you connect?");
    click(view.get("guide-intent-pasted"));
    expect(document.activeElement).toBe(view.get("guide-command"));

    typeArea(view.get("guide-command"), "ssh -v host");
    click(view.get("guide-review-action"));
    expect(view.get("guide-error").textContent).toBe("Enter one SSH command with a destination. Supported options are -p, -l and -J.");
    typeArea(view.get("guide-command"), "ssh -p 2222 -J bastion admin@10.0.0.5");
    expect(view.byTestId("guide-error")).toBeNull(); // any edit clears it
    keyDown(view.get("guide-command"), "Enter");

    expect(view.get("guide-review").textContent).toBe("Server address10.0.0.5Port2222Login useradminVia jump hostbastion");
    expect(stepMarks(view)).toEqual(["-:Method", "-:Details", "step:3Review"]);
    click(view.get("guide-continue"));
    expect(onConfigure).toHaveBeenCalledWith({ intent: "pasted", host: "10.0.0.5", port: 2222, username: "admin", proxyJump: "bastion" });
  });

  it("checks the gateway form in order and goes back step by step", () => {
    const onConfigure = vi.fn();
    const onOpenLibrary = vi.fn();
    const view = mount(<ConnectionGuide onClose={() => {}} onConfigure={onConfigure} onOpenLibrary={onOpenLibrary} />);
    click(view.get("guide-workspaces"));
    expect(onOpenLibrary).toHaveBeenCalledOnce();
    click(view.get("guide-intent-gateway"));
    expect(view.get<HTMLInputElement>("guide-port").value).toBe("22");

    const steps: [string, string, string | null][] = [
      ["guide-host", "256.1.1.1", "Enter a hostname or IP address."],
      ["guide-host", "gw.corp.example", "Enter the login user supplied with the server."],
      ["guide-username", "corp\\alice", null],
      ["guide-port", "0", "Enter a port between 1 and 65535."],
      ["guide-port", "2222", null],
      ["guide-jump", "a b", "Enter one jump host or a list separated by commas."],
      ["guide-jump", " ops@a , b:2200 ", null],
    ];
    for (const [field, value, error] of steps) {
      typeValue(view.get<HTMLInputElement>(field), value);
      click(view.get("guide-review-action"));
      if (error === null) {
        if (view.byTestId("guide-review")) click(view.get("guide-back"));
        continue;
      }
      expect(view.byTestId("guide-error")?.textContent).toBe(error);
    }
    click(view.get("guide-review-action"));
    click(view.get("guide-continue"));
    expect(onConfigure).toHaveBeenCalledWith({
      intent: "gateway",
      host: "gw.corp.example",
      port: 2222,
      username: "corp\\alice",
      proxyJump: "ops@a,b:2200",
    });
    click(view.get("guide-back"));
    click(view.get("guide-back"));
    expect(view.byTestId("guide-intent-vps")).not.toBeNull();
  });

  it("shows a pasted command without a user as chosen later", () => {
    const view = mount(<ConnectionGuide onClose={() => {}} onConfigure={() => {}} />);
    click(view.get("guide-intent-pasted"));
    typeArea(view.get("guide-command"), "ssh [::1]");
    click(view.get("guide-review-action"));
    expect(view.get("guide-review").textContent).toBe("Server address::1Port22Login userChoose in connection settings");
  });
});
