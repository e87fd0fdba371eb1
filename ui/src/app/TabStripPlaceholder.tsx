// The application root still imports the tab strip under this name; the strip itself lives with
// the tabs. Without the quick-connect editor and the session tools wired in, their menu entries
// stay disabled.

export { TabStrip as TabStripPlaceholder } from "../tabs/TabStrip";
