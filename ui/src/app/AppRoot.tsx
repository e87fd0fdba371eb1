// The application root: chrome, the sidebar and workspace row, and the dialogs it hosts. It also
// owns the page-wide behaviour that belongs to no single component: launch links, full screen,
// following the system appearance and keeping the webview's own context menu away.

import { lazy, Suspense, useCallback, useEffect, useMemo, useState } from "react";
import { useDictionary } from "../i18n/useDictionary";
import { isMacPlatform } from "../lib/platform";
import { useHostLibrary } from "../stores/hostLibrary";
import { useTabStore } from "../stores/tabStore";
import { useDesktopLaunches } from "./desktopLaunches";
import { fullscreenShortcutLabel, useFullscreen } from "./fullscreen";
import { HostEditor } from "../hosts/HostEditor";
import { HostSidebar } from "../hosts/HostSidebar";
import { SshAuthPromptHost } from "../sshPrompt/SshAuthPrompt";
import { usePromptQueue } from "../sshPrompt/promptQueue";
import { copyLaunchLink, LaunchLinkDialog } from "./LaunchLinkDialog";
import { launchTarget } from "./launchLinks";
import { LaunchReviewDialog } from "./LaunchReviewDialog";
import { buildMoreMenuItems } from "./moreMenu";
import { openPaneLogs } from "../terminal/paneRegistries";
import { INITIAL_ROOT_STATE, launchReviewBlocked, type RootState } from "./rootState";
import { TabStrip } from "../tabs/TabStrip";
import { TitleBar } from "./TitleBar";
import { useContextMenuGuard, useSystemThemeFollow } from "./windowChrome";
import { Workspace } from "./Workspace";
import { UpdateBadge } from "../updates/UpdateBadge";
import { UpdateDialogHost } from "../updates/UpdateDialog";
import { useUpdateStore } from "../updates/updateStore";
import { useUpdateSchedule } from "../updates/useUpdateSchedule";

const AppearanceSettings = lazy(() => import("../settings/AppearanceSettings"));

const SessionTools = lazy(() => import("../sessionTools/SessionTools"));

export function AppRoot() {
  const t = useDictionary();
  const [state, setState] = useState<RootState>(INITIAL_ROOT_STATE);
  const update = useCallback((change: Partial<RootState>) => setState((current) => ({ ...current, ...change })), []);

  const tabs = useTabStore((store) => store.tabs);
  const activeTabId = useTabStore((store) => store.activeTabId);
  const activeTab = tabs.find((tab) => tab.id === activeTabId) ?? null;
  const hosts = useHostLibrary((store) => store.hosts);
  const hostsLoading = useHostLibrary((store) => store.loading);
  const promptShown = usePromptQueue((store) => store.queue.length > 0);

  const fullscreen = useFullscreen();
  const launches = useDesktopLaunches();
  const mac = useMemo(() => isMacPlatform(), []);

  useSystemThemeFollow();
  useUpdateSchedule();
  useContextMenuGuard();
  useEffect(() => {
    useHostLibrary
      .getState()
      .fetchHosts()
      .catch(() => {});
  }, []);

  const menuItems = buildMoreMenuItems({
    t,
    activeTab,
    fullscreen: fullscreen.fullscreen,
    fullscreenShortcut: fullscreenShortcutLabel(mac),
    actions: {
      toggleFullscreen: fullscreen.toggle,
      openLocalTerminal: () => useTabStore.getState().openLocalTab(),
      openLayouts: () => update({ layoutsOpen: true }),
      checkForUpdates: () => void useUpdateStore.getState().checkForUpdate(true),
      openSessionTools: (view) => update({ sessionToolsView: view }),
      openPaneLogs: (tabId, paneId) => void openPaneLogs(tabId, paneId),
    },
  });

  const reviewId = launches.current;
  const showReview = reviewId !== null && !hostsLoading && !promptShown && !launchReviewBlocked(state);
  const editor = state.hostEditor;
  const openEditor = (change: Partial<RootState["hostEditor"]>) =>
    update({
      hostEditor: {
        open: true,
        mode: "host",
        editingHost: null,
        defaultFolderId: null,
        defaultProtocol: "ssh",
        ...change,
      },
    });
  const closeEditor = () => update({ hostEditor: { ...editor, open: false } });

  return (
    <div className="flex h-full flex-col bg-kx-app text-kx-text-1" data-testid="app-root">
      <TitleBar
        macInset={mac && !fullscreen.fullscreen}
        overviewShown={activeTab === null}
        onShowHosts={() => useTabStore.getState().setActiveTab(null)}
        sidebarOpen={state.sidebarOpen}
        onToggleSidebar={() => update({ sidebarOpen: !state.sidebarOpen })}
        onOpenSettings={() => update({ settingsOpen: true })}
        menuItems={menuItems}
        fullscreenFailed={fullscreen.failed}
        rightExtras={<UpdateBadge />}
      />
      <TabStrip onOpenPortForwarding={() => update({ sessionToolsView: "forward" })} />
      <Workspace
        sidebarOpen={state.sidebarOpen}
        overviewShown={activeTab === null}
        layoutsOpen={state.layoutsOpen}
        onCloseLayouts={() => update({ layoutsOpen: false })}
        sidebar={
          <HostSidebar
            overviewShown={activeTab === null}
            onAddHost={(folderId, protocol) => openEditor({ defaultFolderId: folderId, defaultProtocol: protocol })}
            onEditHost={(host) => openEditor({ editingHost: host })}
            onOpenQuickConnect={() => openEditor({ mode: "quick" })}
            onShowHosts={() => useTabStore.getState().setActiveTab(null)}
            onCopyLaunchLink={(host) => copyLaunchLink(host.id, (link) => update({ manualLaunchLink: link }))}
          />
        }
        shortcuts={{
          blocked: state.settingsOpen || state.manualLaunchLink !== null || showReview || editor.open || promptShown,
          openSettings: () => update({ settingsOpen: true }),
        }}
      />

      {editor.open ? (
        <HostEditor
          mode={editor.mode}
          editingHost={editor.editingHost}
          defaultFolderId={editor.defaultFolderId}
          defaultProtocol={editor.defaultProtocol}
          {...(editor.initialProfile ? { initialProfile: editor.initialProfile } : {})}
          {...(editor.initialAuthType ? { initialAuthType: editor.initialAuthType } : {})}
          onClose={closeEditor}
        />
      ) : null}
      <SshAuthPromptHost />
      {state.settingsOpen ? (
        <Suspense fallback={null}>
          <AppearanceSettings onClose={() => update({ settingsOpen: false })} />
        </Suspense>
      ) : null}
      {showReview ? (
        <LaunchReviewDialog
          host={launchTarget(hosts, reviewId)}
          onDismiss={launches.dismiss}
          onConnect={(host) => {
            launches.dismiss();
            useTabStore.getState().openHostTab(host, "terminal");
          }}
        />
      ) : null}
      {state.sessionToolsView !== null ? (
        <Suspense fallback={null}>
          <SessionTools initialView={state.sessionToolsView} onClose={() => update({ sessionToolsView: null })} />
        </Suspense>
      ) : null}
      {state.manualLaunchLink !== null ? (
        <LaunchLinkDialog link={state.manualLaunchLink} onClose={() => update({ manualLaunchLink: null })} />
      ) : null}
      <UpdateDialogHost />
    </div>
  );
}
