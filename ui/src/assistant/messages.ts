// The conversation sent with a question: a system message by locale, the last few turns, and the
// question with the active pane's recent output when the user attaches it.

import type { Locale } from "../i18n/locale";

export interface ChatMessage {
  id: string;
  role: "user" | "assistant";
  content: string;
  reasoning?: string;
  model?: string;
}

export interface RequestMessage {
  role: string;
  content: string;
}

export const HISTORY_MESSAGES = 6;
const FENCE = "```";

export const SYSTEM_PROMPTS: Record<Locale, string> = {
  en: `You are Ruvex's built-in senior Linux/DevOps engineer. Be concise and direct; prefer safe read-only diagnostic commands wrapped in ${FENCE}bash fenced blocks.`,
  zh: `你是 Ruvex 内置的资深 Linux/DevOps 运维专家。回答务必简明直接、优先给出可直接执行的只读排查命令；所有命令行请放在 ${FENCE}bash 代码块中，避免危险破坏性操作。`,
};

export interface PaneContext {
  title: string;
  output: string;
}

/** The question as sent: with the pane's output appended when there is some. */
export function questionWithContext(question: string, context: PaneContext | null): string {
  if (!context || context.output === "") return question;
  const title = context.title.trim() === "" ? "terminal" : context.title;
  return `${question}\n\n[Active terminal recent output (${title})]\n${FENCE}\n${context.output}\n${FENCE}`;
}

export function buildRequestMessages(
  locale: Locale,
  history: readonly ChatMessage[],
  question: string,
  context: PaneContext | null,
): RequestMessage[] {
  return [
    { role: "system", content: SYSTEM_PROMPTS[locale] },
    ...history.slice(-HISTORY_MESSAGES).map((m) => ({ role: m.role, content: m.content })),
    { role: "user", content: questionWithContext(question, context) },
  ];
}

/** How many lines of output a question would carry, for the footer. */
export function contextLineCount(output: string): number {
  return output === "" ? 0 : output.split("\n").length;
}
