// What the undo histories of the pages share (the studio's edits, the flow
// editor's deletions): how far back they go, newest first, and the keys they
// leave to a text field, whose own undo takes Ctrl+Z there.
export const UNDO_DEPTH = 20;

export function pushUndo<T>(history: readonly T[], entry: T): T[] {
  return [entry, ...history].slice(0, UNDO_DEPTH);
}

export function typingIn(e: KeyboardEvent): boolean {
  return e.target instanceof HTMLElement && e.target.closest("input, textarea, select, [contenteditable]") !== null;
}
