import type { ReactNode } from "react";

/** A form control under its label, as the host editor and the connection guide lay them out. */
export function Field({ label, children }: { label: string; children: ReactNode }) {
  return (
    <label className="flex min-w-0 flex-col gap-1.5 text-[12px] text-kx-text-2">
      {label}
      {children}
    </label>
  );
}
