// Platform detection from the browser's own description of itself. macOS decides shortcut keys
// and the room left for the system's window buttons; Windows decides path forms and drawn window
// buttons. Both tests are independent and case-insensitive.

export function platformText(): string {
  if (typeof navigator === "undefined") return "";
  return `${navigator.platform ?? ""} ${navigator.userAgent ?? ""}`;
}

export function isMacPlatform(text: string = platformText()): boolean {
  return text.toLowerCase().includes("mac");
}

export function isWindowsPlatform(text: string = platformText()): boolean {
  return text.toLowerCase().includes("win");
}
