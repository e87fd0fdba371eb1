// The title bar's badge while an update is offered; a click opens the update dialog.

import { ArrowDownCircle } from "lucide-react";
import { useDictionary } from "../stores/useDictionary";
import { shouldOfferUpdate, useUpdateStore } from "./updateStore";
import "./updates.css";

export function UpdateBadge() {
  const t = useDictionary().updates;
  const offered = useUpdateStore(shouldOfferUpdate);
  const version = useUpdateStore((state) => state.info?.latestVersion ?? "");
  if (!offered) return null;
  return (
    <button
      type="button"
      className="inline-flex h-7 items-center gap-1.5 rounded-full border border-kx-emerald-border bg-kx-emerald-bg px-2.5 text-xs font-medium text-kx-emerald-text"
      title={t.badgeTip(version)}
      onClick={() => useUpdateStore.getState().openModal()}
      data-testid="update-badge"
    >
      <span className="kx-update-dot" aria-hidden="true" />
      <ArrowDownCircle size={14} aria-hidden="true" />
      {t.badge(version)}
    </button>
  );
}
