// The slots a prompt card's answer is split into: which ten the editor
// offers, what it reads as the card's current slots, when it shows them,
// which target it asks the prompt worker to assemble for, and the slot
// object it sends with one slot replaced.
import { SLOT_KEYS, type SlotKey, type Slots } from "../../bridge/records";
import { T } from "../../text/texts";
import type { Params } from "../../bridge/flowRecords";

export const EDITED_SLOTS: { key: SlotKey; label: string; lines?: number }[] = [
  { key: "style", label: T.promptSlotStyle },
  { key: "shot", label: T.promptSlotShot },
  { key: "subject", label: T.promptSlotSubject },
  { key: "action", label: T.promptSlotAction },
  { key: "camera", label: T.promptSlotCamera },
  { key: "lighting", label: T.promptSlotLighting },
  { key: "environment", label: T.promptSlotEnvironment },
  { key: "audio", label: T.promptSlotAudio },
  { key: "music", label: T.promptSlotMusic },
  { key: "dialogue", label: T.promptSlotDialogue, lines: 2 },
];

export const isPromptCard = (type: string) => type.startsWith("prompt:");

// What the card asks the worker to assemble: image prompts for the image
// optimiser, otherwise the video kind named by the card's mode.
const BY_MODE = new Map([["i2v", "video_motion"], ["av", "video_av"], ["av_i2v", "video_motion_av"]]);

export function slotTarget(type: string, params: Params): string {
  if (type.startsWith("prompt:image")) return "image";
  const mode = params.mode;
  return (typeof mode === "string" && BY_MODE.get(mode)) || "video";
}

// A slot object from the worker or from the card's parameter: every key a
// text (missing or non-text members become empty); null when the value is no
// object at all.
export function readSlots(value: unknown): Slots | null {
  let v = value;
  if (typeof v === "string") {
    try {
      v = JSON.parse(v);
    } catch {
      return null;
    }
  }
  if (!v || typeof v !== "object" || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  return Object.fromEntries(SLOT_KEYS.map((k) => [k, typeof o[k] === "string" ? o[k] : ""])) as Slots;
}

// The slots a card shows: those of its last shown answer, else the ones its
// parameter holds from an earlier edit.
export function cardSlots(outputs: Record<string, unknown> | undefined, params: Params): Slots | null {
  return readSlots(outputs?.slots) ?? readSlots(params.slots);
}

const allBlank = (s: Slots) => EDITED_SLOTS.every(({ key }) => s[key].trim() === "");

// The slots a card's editor shows: null on cards that are no prompt cards,
// without slots, or with all ten blank (the editor hides itself then).
export function editedSlots(type: string, outputs: Record<string, unknown> | undefined, params: Params): Slots | null {
  if (!isPromptCard(type)) return null;
  const s = cardSlots(outputs, params);
  return s && !allBlank(s) ? s : null;
}

// The outputs of a run a card leaves out of its output list because its slot
// editor shows them already.
export const outputsInEditor = (type: string, outputs: Record<string, unknown>, params: Params): string[] =>
  editedSlots(type, outputs, params) ? ["slots"] : [];

