// The records of a profile import as the backend sends them, and the few sums the dialog shows.

export type ProfileFormat = "openSsh" | "putty" | "xshell" | "cloudAws" | "cloudDigitalOcean" | "cloudAzure";
export type ProfileStatus = "ready" | "existing" | "conflict";
export type FileIssue = "unreadable" | "unsupported" | "xshellArchive" | "unsafeConfig";
export type SkipReason =
  | "notSsh"
  | "proxy"
  | "port"
  | "host"
  | "user"
  | "label"
  | "jumpHost"
  | "notNamed"
  | "windows"
  | "stopped";

/** An entry of a file that was read but gave no row, with the reason. */
export interface SkippedEntry {
  fileName: string;
  label: string;
  reason: SkipReason;
}

export interface ProfileRow {
  label: string;
  host: string;
  port: number;
  username: string;
  proxyJump: string | null;
  format: ProfileFormat;
  status: ProfileStatus;
}

export interface ProfilePreview {
  token: string | null;
  hosts: ProfileRow[];
  files: { fileName: string; reason: FileIssue }[];
  omitted: number;
  ready: number;
  skipped: SkippedEntry[];
}

export interface ProfileImportResult {
  imported: number;
  skipped: number;
}

export const CLOUD_EXPORTS: { format: "cloudAws" | "cloudDigitalOcean" | "cloudAzure"; command: string }[] = [
  { format: "cloudAws", command: "aws ec2 describe-instances --output json --no-cli-pager > aws-ec2.json" },
  { format: "cloudDigitalOcean", command: "doctl compute droplet list --output json > digitalocean-droplets.json" },
  { format: "cloudAzure", command: "az vm list --show-details --output json > azure-vms.json" },
];

/** Rows that will not be imported plus the entries that never became rows. */
export function skippedCount(preview: ProfilePreview): number {
  return preview.hosts.length - preview.ready + preview.omitted;
}

/** How many skipped entries the preview lists by name; the rest are counted in one line. */
export const SKIPPED_SHOWN = 50;

/** user@host:port, an IPv6 host in brackets. */
export function endpointText(row: ProfileRow): string {
  const host = row.host.includes(":") ? `[${row.host}]` : row.host;
  return `${row.username}@${host}:${row.port}`;
}
