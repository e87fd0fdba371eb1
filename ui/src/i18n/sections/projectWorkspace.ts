// Workspace library texts; the title names the More menu entry that opens the library.
import { section } from "../define";

export const projectWorkspace = section({
  en: {
    title: "Workspaces",
  },
  zh: {
    title: "工作区",
  },
});
