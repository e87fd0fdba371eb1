// Every visible text of the interface, by section and key, in English and Simplified Chinese.
// Components read the whole locale object of the current language; there is no per-key fallback
// to the other language, so both locales hold every key (the section helper enforces the shape).

import type { Locale } from "./locale";
import { appearanceSettings } from "./sections/appearanceSettings";
import { broadcast } from "./sections/broadcast";
import { chrome } from "./sections/chrome";
import { clientSettings } from "./sections/clientSettings";
import { connectionGuide } from "./sections/connectionGuide";
import { commandPacks, linuxCommandTips } from "./sections/commandTips";
import { desktopLaunch } from "./sections/desktopLaunch";
import { desktopNav } from "./sections/desktopNav";
import { files, transfers } from "./sections/fileManager";
import { hostEditor } from "./sections/hostEditor";
import { hostOverview } from "./sections/hostOverview";
import { hostSidebar } from "./sections/hostSidebar";
import { modal } from "./sections/modal";
import { palette } from "./sections/palette";
import { profileImport } from "./sections/profileImport";
import { quickCommands } from "./sections/quickCommands";
import { projectWorkspace } from "./sections/projectWorkspace";
import { remoteEdit } from "./sections/remoteEdit";
import { route } from "./sections/route";
import { settingsDialog } from "./sections/settingsDialog";
import { sessionTools } from "./sections/sessionTools";
import { sidebar } from "./sections/sidebar";
import { splitLayouts } from "./sections/splitLayouts";
import { sshPrompt } from "./sections/sshPrompt";
import { startup } from "./sections/startup";
import { tabDocking } from "./sections/tabDocking";
import { tabMenu } from "./sections/tabMenu";
import { terminal } from "./sections/terminal";
import { terminalLogs } from "./sections/terminalLogs";
import { titleBar } from "./sections/titleBar";
import { tmuxSessions } from "./sections/tmuxSessions";
import { updates } from "./sections/updates";
import { workspaceUI } from "./sections/workspaceUI";

const sections = {
  startup,
  chrome,
  titleBar,
  tabDocking,
  tabMenu,
  splitLayouts,
  desktopLaunch,
  route,
  sidebar,
  desktopNav,
  workspaceUI,
  modal,
  hostSidebar,
  hostEditor,
  connectionGuide,
  profileImport,
  sshPrompt,
  projectWorkspace,
  hostOverview,
  palette,
  terminal,
  terminalLogs,
  broadcast,
  quickCommands,
  tmuxSessions,
  sessionTools,
  appearanceSettings,
  updates,
  clientSettings,
  settingsDialog,
  files,
  transfers,
  remoteEdit,
  linuxCommandTips,
  commandPacks,
};

type Sections = typeof sections;

/** One language's texts: every section with its entries. */
export type LocaleDictionary = { readonly [S in keyof Sections]: Sections[S]["en"] };

function localeOf(locale: Locale): LocaleDictionary {
  const result: Record<string, unknown> = {};
  for (const [name, texts] of Object.entries(sections)) result[name] = texts[locale];
  return result as LocaleDictionary;
}

export const dictionary: { readonly [L in Locale]: LocaleDictionary } = {
  en: localeOf("en"),
  zh: localeOf("zh"),
};
