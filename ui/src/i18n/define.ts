// Each dictionary section is written once with its English and Chinese texts side by side. The
// Chinese half must have exactly the English half's shape: the same keys, texts where English has
// texts, and functions of the same arguments where English has functions.

export type Entry = string | ((...args: never[]) => string) | { readonly [key: string]: Entry };

export type Translation<T> = T extends string
  ? string
  : T extends (...args: infer A) => string
    ? (...args: A) => string
    : { readonly [K in keyof T]: Translation<T[K]> };

export interface SectionTexts<T> {
  en: T;
  zh: Translation<T>;
}

export function section<T extends { readonly [key: string]: Entry }>(texts: SectionTexts<T>): SectionTexts<T> {
  return texts;
}
