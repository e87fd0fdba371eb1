// Characters an input method commits outside a composition.
//
// Some input-method set-ups finish a dead key or a compose sequence with a key code 229 keydown
// and the inserted text, but no composition around it: GTK's IBus module with no IBus daemon to
// talk to sends a `compositionend` with no `compositionstart`, GTK's own input method ends the
// composition (empty) before the character comes. The terminal's composition helper reads what to
// send from its input field, starting at the position it noted at the last `compositionstart`;
// with no start that position is stale, and characters committed earlier went out again (ê ë ë for
// ê ë). Where it reads the field on a timer instead, a key that comes first (Enter) empties the
// field, and the character is lost.
//
// So a commit outside a composition is sent here, exactly once, as it arrives; the field gets back
// the text it held before, so the terminal's own reading of the field finds nothing new, and a
// `compositionend` that ends no composition never reaches its composition helper. Compositions that
// do start (an input method's preedit) stay the terminal's.

const COMMIT_TYPE = "insertFromComposition";

export interface ComposedInput {
  dispose(): void;
}

/**
 * Watches `field` from `around` (whose capture phase sees the field's events before the terminal's
 * own listeners on it) and hands each commit made outside a composition to `send`.
 */
export function attachComposedInput(
  field: HTMLTextAreaElement,
  around: HTMLElement,
  send: (text: string) => void,
): ComposedInput {
  let composing = false;
  // The field's text just before a commit outside a composition went in.
  let beforeCommit: string | null = null;
  // Whether this key's commit has been sent already (its `compositionend`, if any, still to come).
  let sent = false;

  const takeBack = (text: string, before: string | null) => {
    if (before !== null) field.value = before;
    else if (text !== "" && field.value.endsWith(text)) field.value = field.value.slice(0, -text.length);
  };
  const onStart = () => {
    composing = true;
    beforeCommit = null;
    sent = false;
  };
  // Each key starts afresh: a commit's text is only ever the one of the key that brought it.
  const onKeyDown = () => {
    if (composing) return;
    beforeCommit = null;
    sent = false;
  };
  const isCommit = (event: Event) => event.target === field && !composing && (event as InputEvent).inputType === COMMIT_TYPE;
  const onBeforeInput = (event: Event) => {
    if (isCommit(event)) beforeCommit = field.value;
  };
  const onInput = (event: Event) => {
    if (!isCommit(event)) return;
    const text = (event as InputEvent).data ?? "";
    takeBack(text, beforeCommit);
    beforeCommit = null;
    sent = true;
    if (text !== "") send(text);
  };
  const onEnd = (event: Event) => {
    if (event.target !== field) return;
    if (composing) {
      composing = false;
      return;
    }
    event.stopImmediatePropagation();
    if (sent) {
      sent = false;
      return;
    }
    // A commit that came without its input event.
    const text = (event as CompositionEvent).data ?? "";
    takeBack(text, null);
    if (text !== "") send(text);
  };
  // An input method gives up its composition with the focus, whether or not it says so.
  const onBlur = () => {
    composing = false;
    beforeCommit = null;
    sent = false;
  };

  const listeners: [string, (event: Event) => void][] = [
    ["compositionstart", onStart],
    ["keydown", onKeyDown],
    ["beforeinput", onBeforeInput],
    ["input", onInput],
    ["compositionend", onEnd],
  ];
  for (const [type, listener] of listeners) around.addEventListener(type, listener, true);
  field.addEventListener("blur", onBlur);
  return {
    dispose: () => {
      for (const [type, listener] of listeners) around.removeEventListener(type, listener, true);
      field.removeEventListener("blur", onBlur);
    },
  };
}

/**
 * AltGr pressed on its own. The terminal takes such a keydown as the start of a dead-key sequence
 * and lets the next key with a meaning of its own (Enter, an arrow) go untyped, waiting for the
 * character to come as a keypress or a typed text. After a character an input method committed
 * neither comes, and that key was lost (AltGr, a dead key and a letter, then Enter). The keys
 * typed with AltGr held carry their own character, so the terminal does not need to see it.
 */
export function isAltGraphPress(event: KeyboardEvent): boolean {
  return event.type === "keydown" && event.key === "AltGraph";
}
