// tmux texts; the title names the More menu entry that opens the session tools on tmux.
import { section } from "../define";

export const tmuxSessions = section({
  en: {
    title: "Resume session",
  },
  zh: {
    title: "恢复会话",
  },
});
