// tmux texts; the title names the More menu entry that opens the session tools on tmux, the others
// tell why a tmux pane could not attach or has ended.
import { section } from "../define";

export const tmuxSessions = section({
  en: {
    title: "Resume session",
    unavailable: "tmux is unavailable on this server. Ask your server administrator whether it is installed and on the SSH PATH.",
    attachFailed: "This tmux session may have ended. Refresh the list from a connected SSH terminal and choose a session.",
    sourceClosed: "The source SSH connection ended. Reconnect normally, then choose a tmux session to resume.",
    terminalClosed:
      "This tmux terminal has closed. Use Resume session from a connected SSH terminal to see the available sessions.",
  },
  zh: {
    title: "恢复会话",
    unavailable: "此服务器上没有可用的 tmux。请询问服务器管理员是否已安装，并且位于 SSH 的 PATH 中。",
    attachFailed: "该 tmux 会话可能已经结束。请在已连接的 SSH 终端中刷新列表，然后选择一个会话。",
    sourceClosed: "源 SSH 连接已结束。请先正常重新连接，然后再选择要恢复的 tmux 会话。",
    terminalClosed: "此 tmux 终端已关闭。请在已连接的 SSH 终端中使用“恢复会话”查看可用的会话。",
  },
});
