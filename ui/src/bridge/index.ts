// The interface's only way to the backend. Importing it installs the delivery entry point the
// shell calls, so it must be imported before the first call (the entry script does so first).

import "./deliver";

export { invoke, NOT_IN_SHELL_ERROR, type InvokeArgs } from "./invoke";
export {
  call,
  backendCommands,
  COMMAND_NAMES,
  type CommandArgs,
  type CommandName,
  type CommandResult,
  type NoArgs,
  type StartupStatusRecord,
} from "./commands";
export { Channel, type ChannelHandler } from "./channel";
export {
  listen,
  DESKTOP_LAUNCH_EVENT,
  SSH_AUTH_PROMPT_EVENT,
  SSH_AUTH_DISMISS_EVENT,
  type BridgeEvent,
  type EventHandler,
  type UnlistenFn,
} from "./events";
export { inShell } from "./native";
export { appWindow, openDialog } from "./window";
export { copyToClipboard, writeClipboard } from "./clipboard";
export { backendApi, type BackendApi } from "./backendApi";
export {
  errorText,
  parseHostKeyChallenge,
  transientConnectMessage,
  tmuxErrorKind,
  isRemoteTextError,
  HOST_KEY_CHALLENGE_PREFIX,
  SSH_TRANSIENT_CONNECT_PREFIX,
  TMUX_UNAVAILABLE_PREFIX,
  TMUX_ATTACH_FAILED_PREFIX,
  type TmuxErrorKind,
} from "./errors";
export type * from "./types";

import { Channel as BridgeChannel } from "./channel";
import { invoke as bridgeInvoke } from "./invoke";

// Under WebDriver (the end-to-end suite) the page lends the suite its own bridge, so a test drives
// the same encoding and delivery code the interface uses. Nothing a page script could not already
// do with the message handler directly.
if (typeof window !== "undefined" && typeof navigator !== "undefined" && navigator.webdriver) {
  Object.defineProperty(window, "__TARNWICK_BRIDGE_UNDER_TEST__", {
    value: Object.freeze({ invoke: bridgeInvoke, Channel: BridgeChannel }),
    configurable: true,
  });
}
