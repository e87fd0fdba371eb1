// The Files & transfers section: the local starting folder (native folder dialog) and two switches.

import { useState } from "react";
import { settingsApi } from "../bridge/settingsApi";
import { useDictionary } from "../stores/useDictionary";
import { usePreferenceStore } from "../stores/preferenceStore";
import { SettingRow, Switch } from "./controls";
import { useMounted } from "./useMounted";

export function FilesSection() {
  const t = useDictionary();
  const c = t.clientSettings;
  const prefs = usePreferenceStore((state) => state.preferences);
  const [failed, setFailed] = useState(false);
  const mounted = useMounted();
  const update = usePreferenceStore.getState().update;

  async function choose() {
    try {
      const picked = await settingsApi.pickFolder(c.chooseFolder);
      if (!mounted.current) return;
      setFailed(false);
      if (picked !== null) update({ localFolder: picked });
    } catch {
      if (mounted.current) setFailed(true);
    }
  }

  return (
    <div>
      <SettingRow label={c.localFolder} help={c.localFolderHelp} testId="settings-local-folder">
        <div className="flex max-w-[300px] flex-col items-end gap-2">
          <span className="max-w-full truncate text-xs text-kx-text-2" data-testid="settings-local-folder-path">
            {prefs.localFolder || c.useHome}
          </span>
          <span className="flex gap-2">
            <button type="button" className="kx-btn" onClick={() => void choose()} data-testid="settings-choose-folder">
              {c.chooseFolder}
            </button>
            {prefs.localFolder ? (
              <button
                type="button"
                className="kx-btn"
                onClick={() => {
                  update({ localFolder: "" });
                  setFailed(false);
                }}
                data-testid="settings-use-home"
              >
                {c.useHome}
              </button>
            ) : null}
          </span>
        </div>
      </SettingRow>
      {failed ? (
        <p role="alert" className="kx-alert mt-2" data-testid="settings-folder-error">
          {c.folderError}
        </p>
      ) : null}
      <SettingRow label={c.hidden} help={c.hiddenHelp}>
        <Switch
          label={c.hidden}
          checked={prefs.showHiddenFiles}
          onChange={(showHiddenFiles) => update({ showHiddenFiles })}
          testId="settings-hidden-files"
        />
      </SettingRow>
      <SettingRow label={c.queue} help={c.queueHelp}>
        <Switch
          label={c.queue}
          checked={prefs.openTransferQueue}
          onChange={(openTransferQueue) => update({ openTransferQueue })}
          testId="settings-transfer-queue"
        />
      </SettingRow>
    </div>
  );
}
