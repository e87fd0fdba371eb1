// Links printed by a server. They open only on a modifier-click (⌘ on macOS, Control elsewhere),
// only for http and https, and only in the system browser through the backend: the page never
// navigates or opens a window for outside text.

import { externalWebUrl, openExternalUrl } from "../bridge/window";

export interface LinkClick {
  ctrlKey: boolean;
  metaKey: boolean;
}

/** The address a click on a link opens, or null when the click or the address does not qualify. */
export function linkToOpen(event: LinkClick, uri: string, mac: boolean): string | null {
  const modifier = mac ? event.metaKey : event.ctrlKey;
  if (!modifier) return null;
  return externalWebUrl(uri);
}

/** The click handler for both the web-links addon and the terminal's own hyperlinks. */
export function linkActivator(mac: boolean, open: (url: string) => Promise<void> = openExternalUrl) {
  return (event: LinkClick, uri: string): void => {
    const url = linkToOpen(event, uri, mac);
    if (url !== null) void open(url).catch(() => {});
  };
}
