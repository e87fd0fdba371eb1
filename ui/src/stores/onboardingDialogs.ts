// Which of the two dialogs that bring hosts into the library is open: the connection guide and
// the profile import. Any part of the interface may open them (the sidebar, the host overview,
// the title bar's menu); the application root draws them.

import { create } from "zustand";

export interface OnboardingDialogs {
  guideOpen: boolean;
  importOpen: boolean;
}

export const useOnboardingDialogs = create<OnboardingDialogs>()(() => ({ guideOpen: false, importOpen: false }));

export function openConnectionGuide(): void {
  useOnboardingDialogs.setState({ guideOpen: true });
}

export function closeConnectionGuide(): void {
  useOnboardingDialogs.setState({ guideOpen: false });
}

export function openProfileImport(): void {
  useOnboardingDialogs.setState({ importOpen: true });
}

export function closeProfileImport(): void {
  useOnboardingDialogs.setState({ importOpen: false });
}
