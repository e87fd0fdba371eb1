// An answer split into text and fenced code blocks. Both are rendered as text, never as markup.

export type AnswerBlock = { kind: "text"; text: string } | { kind: "code"; language: string; code: string };

const FENCED = /```([A-Za-z0-9_-]*)\n([\s\S]*?)```/g;

export function splitAnswer(answer: string): AnswerBlock[] {
  const blocks: AnswerBlock[] = [];
  const pushText = (text: string) => {
    const trimmed = text.trim();
    if (trimmed !== "") blocks.push({ kind: "text", text: trimmed });
  };
  let at = 0;
  for (const match of answer.matchAll(FENCED)) {
    pushText(answer.slice(at, match.index));
    const code = match[2]!.trim();
    if (code !== "") blocks.push({ kind: "code", language: match[1] || "sh", code });
    at = match.index! + match[0].length;
  }
  pushText(answer.slice(at));
  return blocks;
}
