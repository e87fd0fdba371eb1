// The few sums the profile import dialog shows from the backend's preview.

import type { ProfilePreview, ProfileRow } from "../bridge";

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
