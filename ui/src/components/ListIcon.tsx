// An icon of a long list's rows as one element (see styles/listIcons.css): a sidebar row or an
// overview host is drawn with a few elements fewer per icon than the icon set's inline outlines.

import type { CSSProperties } from "react";

export type ListIconName =
  | "terminal"
  | "folder-open"
  | "ellipsis"
  | "chevron-down"
  | "chevron-right"
  | "folder"
  | "plus"
  | "server"
  | "hard-drive"
  | "square-terminal"
  | "pencil";

const SIZES = { 13: "size-[13px]", 14: "size-[14px]", 18: "size-[18px]" } as const;

export interface ListIconProps {
  name: ListIconName;
  size: keyof typeof SIZES;
  className?: string;
  style?: CSSProperties;
}

export function ListIcon({ name, size, className, style }: ListIconProps) {
  const classes = `kx-icon kx-icon-${name} ${SIZES[size]}${className ? ` ${className}` : ""}`;
  return <span className={classes} style={style} aria-hidden="true" />;
}
