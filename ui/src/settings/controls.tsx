// The rows the settings sections are made of: a name with optional help beside one control.

import type { ReactNode } from "react";

export function SettingRow({
  label,
  help,
  children,
  testId,
}: {
  label: ReactNode;
  help?: ReactNode;
  children: ReactNode;
  testId?: string;
}) {
  return (
    <div className="kx-settings-row" data-testid={testId}>
      <div className="min-w-0">
        <p className="text-[13px] font-medium">{label}</p>
        {help ? <p className="mt-0.5 text-xs text-kx-text-3">{help}</p> : null}
      </div>
      <div className="shrink-0">{children}</div>
    </div>
  );
}

export function Switch({
  checked,
  onChange,
  label,
  testId,
  disabled = false,
}: {
  checked: boolean;
  onChange(value: boolean): void;
  label: string;
  testId?: string;
  disabled?: boolean;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      onClick={() => onChange(!checked)}
      className={`relative h-5 w-9 rounded-full transition-colors ${checked ? "bg-kx-sky-text" : "bg-kx-border-strong"} disabled:opacity-50`}
      data-testid={testId}
    >
      <span
        aria-hidden="true"
        className={`absolute top-0.5 h-4 w-4 rounded-full bg-white shadow transition-all ${checked ? "left-[18px]" : "left-0.5"}`}
      />
    </button>
  );
}

export interface SegmentOption<T> {
  value: T;
  label: string;
}

export function Segmented<T extends string | number>({
  value,
  options,
  onChange,
  label,
  testId,
  disabled = false,
}: {
  value: T | null;
  options: readonly SegmentOption<T>[];
  onChange(value: T): void;
  label: string;
  testId?: string;
  disabled?: boolean;
}) {
  return (
    <div className="kx-segmented" role="group" aria-label={label} data-testid={testId}>
      {options.map((option) => (
        <button
          key={String(option.value)}
          type="button"
          aria-pressed={value === option.value}
          disabled={disabled}
          onClick={() => onChange(option.value)}
          data-testid={testId ? `${testId}-${option.value}` : undefined}
        >
          {option.label}
        </button>
      ))}
    </div>
  );
}
