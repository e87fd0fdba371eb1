// The host sidebar's section. Only the entries the application chrome uses so far are here; the
// sidebar itself adds the rest of its texts.
import { section } from "../define";

export const sidebar = section({
  en: {
    localTerminal: "Local Terminal",
  },
  zh: {
    localTerminal: "本地终端",
  },
});
