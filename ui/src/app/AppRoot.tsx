// The application root: chrome, the sidebar and workspace row, and the dialogs it hosts. It also
// owns the page-wide behaviour that belongs to no single component: launch links, full screen,
// following the system appearance and keeping the webview's own context menu away.

import { lazy, Suspense, useCallback, useEffect, useMemo, useState } from "react";
import { useDictionary } from "../stores/useDictionary";
import { isMacPlatform } from "../lib/platform";
import { useHostLibrary } from "../stores/hostLibrary";
import {
  closeConnectionGuide,
  closeProfileImport,
  openConnectionGuide,
  openProfileImport,
  useOnboardingDialogs,
} from "../stores/onboardingDialogs";
import { useTabStore } from "../stores/tabStore";
import { useDesktopLaunches } from "./desktopLaunches";
import { fullscreenShortcutLabel, useFullscreen } from "./fullscreen";
import { HostEditor } from "../hosts/HostEditor";
import { HostSidebar } from "../hosts/HostSidebar";
import { HostOverview } from "../overview/HostOverview";
import { CommandPalette } from "../palette/CommandPalette";
import { WorkspaceLibrary } from "../workspaces/WorkspaceLibrary";
import { SshAuthPromptHost } from "../sshPrompt/SshAuthPrompt";
import { usePromptQueue } from "../sshPrompt/promptQueue";
import { copyLaunchLink, LaunchLinkDialog } from "./LaunchLinkDialog";
import { launchTarget } from "./launchLinks";
import { LaunchReviewDialog } from "./LaunchReviewDialog";
import { buildMoreMenuItems } from "./moreMenu";
import { openPaneLogs } from "../terminal/paneRegistries";
import { INITIAL_ROOT_STATE, launchReviewBlocked, rootDialogOpen, type RootState } from "./rootState";
import { TabStrip } from "../tabs/TabStrip";
import { TitleBar } from "./TitleBar";
import { useContextMenuGuard, useNativeThemeFollow, useSystemThemeFollow } from "../components/windowChrome";
import { Workspace } from "./Workspace";
import { UpdateBadge } from "../updates/UpdateBadge";
import { AssistantButton } from "../assistant/AssistantButton";
import { AssistantPanel } from "../assistant/AssistantPanel";
import { useAssistantStore } from "../assistant/assistantStore";
import { UpdateDialogHost } from "../updates/UpdateDialog";
import { useUpdateStore } from "../updates/updateStore";
import { useUpdateSchedule } from "../updates/useUpdateSchedule";

const AppearanceSettings = lazy(() => import("../settings/AppearanceSettings"));

const SessionTools = lazy(() => import("../sessionTools/SessionTools"));

const ConnectionGuide = lazy(() => import("../guide/ConnectionGuide"));

const ProfileImport = lazy(() => import("../guide/ProfileImport"));
const LinuxCommandTips = lazy(() => import("../commandTips/LinuxCommandTips"));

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
  const guideOpen = useOnboardingDialogs((store) => store.guideOpen);
  const importOpen = useOnboardingDialogs((store) => store.importOpen);

  const fullscreen = useFullscreen();
  const launches = useDesktopLaunches();
  const mac = useMemo(() => isMacPlatform(), []);

  useSystemThemeFollow();
  useNativeThemeFollow();
  useUpdateSchedule();
  useContextMenuGuard();
  useEffect(() => {
    useHostLibrary
      .getState()
      .fetchHosts()
      .catch(() => {});
  }, []);

  const reviewId = launches.current;
  const showReview = reviewId !== null && !hostsLoading && !promptShown && !launchReviewBlocked({ ...state, guideOpen, importOpen });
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
  const openWorkspaces = () => update({ workspacesOpen: true });
  const openQuickConnect = () => openEditor({ mode: "quick" });

  const menuItems = buildMoreMenuItems({
    t,
    activeTab,
    fullscreen: fullscreen.fullscreen,
    fullscreenShortcut: fullscreenShortcutLabel(mac),
    actions: {
      openQuickConnect,
      toggleFullscreen: fullscreen.toggle,
      openLocalTerminal: () => useTabStore.getState().openLocalTab(),
      openImport: openProfileImport,
      openLayouts: () => update({ layoutsOpen: true }),
      checkForUpdates: () => void useUpdateStore.getState().checkForUpdate(true),
      openSessionTools: (view) => update({ sessionToolsView: view }),
      openCommandTips: (search) => update({ commandTipsSearch: search }),
      openWorkspaces,
      openPaneLogs: (tabId, paneId) => void openPaneLogs(tabId, paneId),
    },
  });

  return (
    <div className="flex h-full flex-col bg-kx-app text-kx-text-1" data-testid="app-root">
      <TitleBar
        macInset={mac && !fullscreen.fullscreen}
        overviewShown={activeTab === null}
        onShowHosts={() => useTabStore.getState().setActiveTab(null)}
        sidebarOpen={state.sidebarOpen}
        onToggleSidebar={() => update({ sidebarOpen: !state.sidebarOpen })}
        onOpenSettings={() => update({ settingsOpen: true })}
        palette={
          <CommandPalette
            open={state.commandPaletteOpen}
            onOpen={() => !state.commandPaletteOpen && update({ commandPaletteOpen: true })}
            onClose={() => update({ commandPaletteOpen: false })}
            onOpenQuickConnect={openQuickConnect}
            onAddHost={() => openEditor({})}
            onOpenSettings={() => update({ settingsOpen: true })}
            onOpenCommandTips={(search) => update({ commandTipsSearch: search })}
            onOpenImport={openProfileImport}
          />
        }
        menuItems={menuItems}
        fullscreenFailed={fullscreen.failed}
        rightExtras={
          <>
            <UpdateBadge />
            <AssistantButton />
          </>
        }
      />
      <TabStrip
        onQuickConnect={openQuickConnect}
        onOpenPortForwarding={() => update({ sessionToolsView: "forward" })}
      />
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
            onOpenQuickConnect={openQuickConnect}
            onOpenGuide={openConnectionGuide}
            onShowHosts={() => useTabStore.getState().setActiveTab(null)}
            onOpenWorkspaces={openWorkspaces}
            onCopyLaunchLink={(host) => copyLaunchLink(host.id, (link) => update({ manualLaunchLink: link }))}
          />
        }
        overview={
          <HostOverview
            onAddHost={() => openEditor({})}
            onImportHosts={openProfileImport}
            onOpenGuide={openConnectionGuide}
            onOpenWorkspaces={openWorkspaces}
            onConnectHost={(host, view) => useTabStore.getState().openHostTab(host, view)}
            onEditHost={(host) => openEditor({ editingHost: host })}
          />
        }
        shortcuts={{
          blocked: rootDialogOpen({ ...state, guideOpen, importOpen }) || showReview || promptShown,
          openSettings: () => update({ settingsOpen: true }),
          toggleAssistant: () => useAssistantStore.getState().toggleOpen(),
          togglePalette: () => update({ commandPaletteOpen: !state.commandPaletteOpen }),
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
      {state.workspacesOpen ? (
        <WorkspaceLibrary
          visible={!editor.open}
          onClose={() => update({ workspacesOpen: false })}
          onAddProfile={(profile) =>
            openEditor({
              initialProfile: {
                label: profile.label,
                host: profile.host,
                port: profile.port,
                username: profile.username,
                ...(profile.proxyJump ? { proxyJump: profile.proxyJump } : {}),
              },
            })
          }
        />
      ) : null}
      <SshAuthPromptHost />
      {guideOpen ? (
        <Suspense fallback={null}>
          <ConnectionGuide
            onClose={closeConnectionGuide}
            onOpenLibrary={() => {
              closeConnectionGuide();
              openWorkspaces();
            }}
            onConfigure={(result) => {
              closeConnectionGuide();
              openEditor({
                initialProfile: {
                  label: result.host,
                  host: result.host,
                  port: result.port,
                  username: result.username ?? "",
                  ...(result.proxyJump ? { proxyJump: result.proxyJump } : {}),
                },
                initialAuthType: result.intent === "gateway" ? "interactive" : "password",
              });
            }}
          />
        </Suspense>
      ) : null}
      {importOpen ? (
        <Suspense fallback={null}>
          <ProfileImport onClose={closeProfileImport} />
        </Suspense>
      ) : null}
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
      {state.commandTipsSearch !== null ? (
        <Suspense fallback={null}>
          <LinuxCommandTips initialSearch={state.commandTipsSearch} onClose={() => update({ commandTipsSearch: null })} />
        </Suspense>
      ) : null}
      <AssistantPanel />
      <UpdateDialogHost />
    </div>
  );
}
