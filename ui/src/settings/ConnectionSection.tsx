// The Connection section: reconnect, default view, metrics, and the backend's SSH timers.

import { Check } from "lucide-react";
import { useDictionary } from "../stores/useDictionary";
import type { ClientPreferences } from "../preferences/clientPreferences";
import { usePreferenceStore } from "../stores/preferenceStore";
import { SettingRow, Segmented, Switch } from "./controls";
import { SSH_INTERVALS, type SshPreferencesFlight, type SshPreferencesState } from "./sshPreferencesFlight";

function update(change: Partial<ClientPreferences>) {
  usePreferenceStore.getState().update(change);
}

export function ConnectionSection({ flight, ssh }: { flight: SshPreferencesFlight; ssh: SshPreferencesState }) {
  const t = useDictionary();
  const c = t.clientSettings;
  const prefs = usePreferenceStore((state) => state.preferences);
  const timerOptions = SSH_INTERVALS.map((v) => ({ value: v, label: `${v}s` }));

  return (
    <div>
      <SettingRow label={c.sshAutoReconnect} help={c.sshAutoReconnectHelp}>
        <Switch
          label={c.sshAutoReconnect}
          checked={prefs.sshAutoReconnect}
          onChange={(sshAutoReconnect) => update({ sshAutoReconnect })}
          testId="settings-auto-reconnect"
        />
      </SettingRow>
      <SettingRow label={c.defaultView} help={c.defaultViewHelp}>
        <Segmented
          label={c.defaultView}
          value={prefs.defaultView}
          options={[
            { value: "terminal", label: c.terminalOnly },
            { value: "split", label: c.both },
            { value: "files", label: c.filesOnly },
          ]}
          onChange={(defaultView) => update({ defaultView })}
          testId="settings-default-view"
        />
      </SettingRow>
      <SettingRow label={c.showServerMetrics} help={c.showServerMetricsHelp}>
        <Switch
          label={c.showServerMetrics}
          checked={prefs.showServerMetrics}
          onChange={(showServerMetrics) => update({ showServerMetrics })}
          testId="settings-server-metrics"
        />
      </SettingRow>

      <div className="py-3" data-testid="settings-ssh-timers">
        <p className="text-[13px] font-semibold">{c.sshTimers}</p>
        {ssh.preferences === null && ssh.error !== "load" ? (
          <p className="mt-2 text-xs text-kx-text-3" data-testid="settings-ssh-loading">
            {c.loading}
          </p>
        ) : null}
        {ssh.error === "load" ? (
          <div className="mt-2 flex items-center gap-3">
            <p role="alert" className="kx-alert" data-testid="settings-ssh-load-error">
              {c.loadError}
            </p>
            <button type="button" className="kx-btn" disabled={ssh.busy} onClick={() => void flight.load()}>
              {c.retry}
            </button>
          </div>
        ) : null}
        {ssh.preferences ? (
          <>
            <SettingRow label={c.timeout} help={c.timeoutHelp}>
              <Segmented
                label={c.timeout}
                value={ssh.preferences.connectTimeoutSeconds}
                options={timerOptions}
                disabled={ssh.busy}
                onChange={(v) => void flight.choose("connectTimeoutSeconds", v)}
                testId="settings-ssh-timeout"
              />
            </SettingRow>
            <SettingRow label={t.appearanceSettings.keepalive} help={c.keepaliveHelp}>
              <Segmented
                label={t.appearanceSettings.keepalive}
                value={ssh.preferences.keepaliveSeconds}
                options={timerOptions}
                disabled={ssh.busy}
                onChange={(v) => void flight.choose("keepaliveSeconds", v)}
                testId="settings-ssh-keepalive"
              />
            </SettingRow>
            <p className="mt-2 text-xs text-kx-text-3">{c.sshNext}</p>
          </>
        ) : null}
        {ssh.error === "save" ? (
          <p role="alert" className="kx-alert mt-2" data-testid="settings-ssh-save-error">
            {c.saveError}
          </p>
        ) : null}
      </div>

      <SettingRow label={c.hostKeys} help={c.hostKeysHelp}>
        <Check size={16} className="text-kx-emerald-text" aria-hidden="true" />
      </SettingRow>
    </div>
  );
}
