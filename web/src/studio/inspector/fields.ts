// The inspector's fields as one table: for each group the clip kinds it
// applies to, and for each field the place in the clip record it edits, its
// offered range or value set (sent as written here), and its default.
// Setting a value and reading it back through a field path are here too.
import { T } from "../../text/texts";
import type { TimelineClip } from "../../bridge/records";

// The joins the export accepts, in the order the picker lists them.
export const TRANSITIONS = [
  "fade", "fadeblack", "fadewhite", "fadegrays", "dissolve", "pixelize", "distance", "hblur",
  "wipeleft", "wiperight", "wipeup", "wipedown", "wipetl", "wipetr", "wipebl", "wipebr",
  "slideleft", "slideright", "slideup", "slidedown", "smoothleft", "smoothright", "smoothup", "smoothdown",
  "coverleft", "coverright", "coverup", "coverdown", "revealleft", "revealright", "revealup", "revealdown",
  "circleopen", "circleclose", "circlecrop", "rectcrop", "radial", "vertopen", "vertclose", "horzopen",
  "horzclose", "diagtl", "diagtr", "diagbl", "diagbr", "hlslice", "hrslice", "vuslice", "vdslice",
  "hlwind", "hrwind", "vuwind", "vdwind", "squeezeh", "squeezev", "zoomin",
] as const;

export const CHROMA_DEFAULT_COLOR = "#00B140";

export type FieldPath = readonly [string] | readonly [string, string] | readonly [string, string, string];

export type Field =
  | { type: "range"; path: FieldPath; min: number; max: number; step: number; def: number; integer?: boolean; label: string }
  // An empty choice leaves the field out; with `drops` it leaves out the whole record.
  // `unset` names the option that an absent value means: it is shown for
  // one, and no empty choice is offered beside it.
  | { type: "choice"; path: FieldPath; options: readonly string[]; none?: boolean; drops?: boolean; unset?: string; label: string; seed?: Record<string, unknown> }
  | { type: "color"; path: FieldPath; def: string; label: string; when?: (c: TimelineClip) => boolean }
  | { type: "toggle"; path: FieldPath; label: string }
  | { type: "text"; path: FieldPath; label: string };

export interface Group {
  id: string;
  label: string;
  // Which clips show the group: by clip kind, and for overlay-only fields by track.
  kinds: readonly string[];
  overlay?: boolean;
  fields: Field[];
}

const r = (path: FieldPath, min: number, max: number, step: number, def: number, label: string): Field =>
  ({ type: "range", path, min, max, step, def, label });

const transform = (rec: string, sub?: string): Field[] => {
  const p = (k: string): FieldPath => (sub ? [rec, sub, k] : [rec, k]);
  return [
    r(p("x"), -50, 50, 1, 0, T.studioInspX),
    r(p("y"), -50, 50, 1, 0, T.studioInspY),
    r(p("scale"), 0.2, 3, 0.05, 1, T.studioInspScale),
    r(p("rotate"), -180, 180, 1, 0, T.studioInspRotate),
    r(p("opacity"), 0, 1, 0.05, 1, T.studioInspOpacity),
  ];
};

const PICTURE = ["video", "image"];
const SOUND = ["video", "audio"];

export function groups(): Group[] {
  return [
    { id: "kf-from", label: T.studioInspKfFrom, kinds: PICTURE, fields: transform("kf", "from") },
    { id: "kf-to", label: T.studioInspKfTo, kinds: PICTURE, fields: transform("kf", "to") },
    { id: "pip", label: T.studioInspPip, kinds: PICTURE, overlay: true, fields: [
      ...transform("pip"),
      { type: "choice", path: ["blend"], options: ["normal", "screen", "multiply", "overlay", "lighten", "darken", "difference", "softlight"], none: true, label: T.studioInspBlend },
    ] },
    { id: "mask", label: T.studioInspMask, kinds: PICTURE, fields: [
      { type: "choice", path: ["mask", "type"], options: ["rect", "circle", "line"], none: true, drops: true, label: T.studioInspMaskType },
      r(["mask", "x"], -50, 50, 1, 0, T.studioInspX),
      r(["mask", "y"], -50, 50, 1, 0, T.studioInspY),
      r(["mask", "w"], 5, 100, 1, 100, T.studioInspW),
      r(["mask", "h"], 5, 100, 1, 100, T.studioInspH),
      r(["mask", "feather"], 0, 0.5, 0.01, 0, T.studioInspFeather),
      { type: "toggle", path: ["mask", "invert"], label: T.studioInspInvert },
    ] },
    { id: "crop", label: T.studioInspCrop, kinds: PICTURE, fields: [
      r(["crop", "l"], 0, 45, 1, 0, T.studioInspCropL), r(["crop", "t"], 0, 45, 1, 0, T.studioInspCropT),
      r(["crop", "r"], 0, 45, 1, 0, T.studioInspCropR), r(["crop", "b"], 0, 45, 1, 0, T.studioInspCropB),
    ] },
    { id: "tone", label: T.studioInspTone, kinds: PICTURE, fields: [
      r(["tone", "brightness"], -1, 1, 0.05, 0, T.studioInspBrightness), r(["tone", "contrast"], -1, 1, 0.05, 0, T.studioInspContrast),
      r(["tone", "saturation"], -1, 1, 0.05, 0, T.studioInspSaturation), r(["tone", "temp"], -1, 1, 0.05, 0, T.studioInspTemp),
    ] },
    { id: "chroma", label: T.studioInspChroma, kinds: PICTURE, fields: [
      { type: "choice", path: ["chroma", "key"], options: ["green", "blue", "custom"], none: true, drops: true, label: T.studioInspChromaKey },
      { type: "color", path: ["chroma", "color"], def: CHROMA_DEFAULT_COLOR, label: T.studioInspChromaColor, when: (c) => (c.chroma as { key?: string } | undefined)?.key === "custom" },
      r(["chroma", "threshold"], 0.02, 0.95, 0.01, 0.3, T.studioInspThreshold),
      r(["chroma", "softness"], 0.01, 0.5, 0.01, 0.1, T.studioInspSoftness),
      r(["chroma", "despill"], 0, 1, 0.05, 0, T.studioInspDespill),
    ] },
    { id: "flip", label: T.studioInspFlip, kinds: PICTURE, fields: [
      { type: "choice", path: ["flip"], options: ["h", "v", "hv"], none: true, label: T.studioInspFlip },
    ] },
    { id: "transition", label: T.studioInspTransition, kinds: PICTURE, fields: [
      { type: "choice", path: ["transition", "type"], options: TRANSITIONS, none: true, drops: true, label: T.studioInspTransitionType, seed: { duration: 0.5 } },
      r(["transition", "duration"], 0.1, 2, 0.1, 0.5, T.studioInspTransitionDuration),
    ] },
    { id: "speed", label: T.studioInspSpeed, kinds: PICTURE, fields: [
      r(["speed"], 0.5, 2, 0.05, 1, T.studioInspSpeed),
      { type: "choice", path: ["speedCurve"], options: ["ease_in", "ease_out", "ease_inout", "pulse"], none: true, label: T.studioInspSpeedCurve },
    ] },
    { id: "sound", label: T.studioInspSound, kinds: SOUND, fields: [
      r(["volume"], 0, 2, 0.05, 1, T.studioInspVolume),
      { type: "choice", path: ["volCurve"], options: ["none", "fadein", "fadeout", "pulse", "wave"], unset: "none", label: T.studioInspVolCurve },
      { type: "choice", path: ["audioFx"], options: ["none", "bass", "warm", "bright", "denoise", "phone"], unset: "none", label: T.studioInspAudioFx },
      r(["voiceVolume"], 0, 1, 0.05, 1, T.studioInspVoiceVolume),
      { type: "toggle", path: ["ducking"], label: T.studioInspDucking },
      r(["duckAmount"], 0, 1, 0.05, 0.5, T.studioInspDuckAmount),
    ] },
    { id: "audio-proc", label: T.studioInspAudioProc, kinds: SOUND, fields: [
      r(["audioProc", "eqLow"], -12, 12, 1, 0, T.studioInspEqLow), r(["audioProc", "eqMid"], -12, 12, 1, 0, T.studioInspEqMid),
      r(["audioProc", "eqHigh"], -12, 12, 1, 0, T.studioInspEqHigh), r(["audioProc", "denoise"], 0, 1, 0.05, 0, T.studioInspDenoise),
      r(["audioProc", "pitch"], -12, 12, 1, 0, T.studioInspPitch),
      { type: "choice", path: ["audioProc", "channels"], options: ["keep", "mono", "stereo", "left", "right"], unset: "keep", label: T.studioInspChannels },
    ] },
    { id: "subtitle", label: T.studioInspSubtitle, kinds: ["text"], fields: [
      { type: "text", path: ["text"], label: T.studioInspText },
      { ...r(["fontSize"], 12, 120, 1, 48, T.studioInspFontSize), integer: true } as Field,
      { type: "color", path: ["color"], def: "#FFFFFF", label: T.studioInspColor },
      { type: "color", path: ["stroke"], def: "#000000", label: T.studioInspStroke },
      { type: "choice", path: ["fontFamily"], options: ["msyh", "simhei", "simsun", "simkai", "arial", "impact"], unset: "msyh", label: T.studioInspFontFamily },
      { type: "choice", path: ["position"], options: ["top", "center", "bottom"], unset: "bottom", label: T.studioInspPosition },
      { type: "choice", path: ["animation"], options: ["none", "fadein", "fadeup", "fadeleft", "faderight"], unset: "none", label: T.studioInspAnimation },
      { type: "color", path: ["textBg"], def: "#000000", label: T.studioInspTextBg },
      r(["textBgOpacity"], 0, 1, 0.05, 0.5, T.studioInspTextBgOpacity),
    ] },
  ];
}

export function readPath(clip: TimelineClip, path: FieldPath): unknown {
  let v: unknown = clip;
  for (const k of path) v = v && typeof v === "object" ? (v as Record<string, unknown>)[k] : undefined;
  return v;
}

// The clip with `value` at `path`; undefined leaves the key out, records
// on the way are made from `seed` when missing.
export function writePath(clip: TimelineClip, path: FieldPath, value: unknown, seed: Record<string, unknown> = {}): TimelineClip {
  const put = (obj: Record<string, unknown>, keys: readonly string[], depth: number): Record<string, unknown> => {
    const [k, ...rest] = keys;
    const next = { ...obj };
    if (rest.length === 0) {
      if (value === undefined) delete next[k];
      else next[k] = value;
    } else {
      const inner = next[k];
      const base = inner && typeof inner === "object" ? (inner as Record<string, unknown>) : depth === 0 ? seed : {};
      next[k] = put(base, rest, depth + 1);
    }
    return next;
  };
  return put(clip, path, 0) as TimelineClip;
}

// A number brought into the field's range and steps, as the control offers it.
export function clampToField(f: Extract<Field, { type: "range" }>, v: number): number {
  const c = Math.min(f.max, Math.max(f.min, v));
  return f.integer ? Math.round(c) : Number(c.toFixed(4));
}
