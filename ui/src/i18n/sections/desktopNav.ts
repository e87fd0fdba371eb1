// Navigation texts of the sidebar; the chrome uses the hosts entry for the brand button.
import { section } from "../define";

export const desktopNav = section({
  en: {
    label: "Navigation",
    hosts: "Hosts",
  },
  zh: {
    label: "导航",
    hosts: "主机",
  },
});
