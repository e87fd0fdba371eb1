// The host editor's building blocks: a titled section, and the field of a secret the library may
// already store (kept, replaced or cleared; the page never sees the stored value).

import type { ReactNode } from "react";
import { SECRET_MAX_CHARS } from "./hostForm";

export function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="flex flex-col gap-3">
      <h3 className="text-[11.5px] font-medium uppercase tracking-wide text-kx-text-3">{title}</h3>
      {children}
    </section>
  );
}

interface SecretFieldProps {
  label: string;
  value: string;
  stored: boolean;
  clearing: boolean;
  placeholder: string;
  clearingPlaceholder: string;
  clearLabel: string;
  keepLabel: string;
  onChange(value: string): void;
  onToggleClear(): void;
  testId: string;
}

export function SecretField(props: SecretFieldProps) {
  return (
    <label className="flex min-w-0 flex-col gap-1.5 text-[12px] text-kx-text-2">
      {props.label}
      <div className="flex gap-2">
        <input
          type="password"
          className="kx-field"
          value={props.value}
          maxLength={SECRET_MAX_CHARS}
          autoComplete="new-password"
          spellCheck={false}
          placeholder={props.clearing ? props.clearingPlaceholder : props.placeholder}
          onChange={(event) => props.onChange(event.target.value)}
          data-testid={props.testId}
        />
        {props.stored ? (
          <button type="button" className="kx-btn shrink-0" onClick={props.onToggleClear} data-testid={`${props.testId}-clear`}>
            {props.clearing ? props.keepLabel : props.clearLabel}
          </button>
        ) : null}
      </div>
    </label>
  );
}
