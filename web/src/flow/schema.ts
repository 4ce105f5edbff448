// What a node type's parameter schema means to the editor: the form fields
// in display order, the params a new node starts with, the device choices,
// the file-picker filter of a media parameter and the palette grouping.
import { T, fmt } from "../text/texts";
import type { DialogFilter } from "../bridge/invoke";
import type { NodeDevice, NodeType, ParamSchema, Params } from "../bridge/flowRecords";

export type FieldKind = "string" | "integer" | "number" | "boolean" | "enum" | "media" | "mask";

export interface FieldOption {
  value: unknown;
  label: string;
}

export interface ParamField {
  name: string;
  kind: FieldKind;
  label: string;
  description?: string;
  media?: string;
  minimum?: number;
  maximum?: number;
  options?: FieldOption[];
  // Set when an input port of the same name exists: the value stands in for
  // that port while it is not wired.
  port?: string;
  // The field is the port itself (the type's schema has no such parameter).
  fromPort?: boolean;
}

// Input ports whose value a user can type (the catalogue's only plain port
// type is text): left unwired, a parameter of the port's name stands in for
// them, and the check and the run both take it.
const TYPED_PORTS: ReadonlySet<string> = new Set(["text"]);

export function schemaProperties(nt: NodeType): [string, ParamSchema][] {
  const p = nt.params as { properties?: unknown } | null;
  const props = p && typeof p === "object" ? p.properties : undefined;
  if (!props || typeof props !== "object" || Array.isArray(props)) return [];
  return Object.entries(props as Record<string, unknown>).filter(
    (e): e is [string, ParamSchema] => !!e[1] && typeof e[1] === "object" && !Array.isArray(e[1]),
  );
}

export function paramFields(nt: NodeType): ParamField[] {
  const props = schemaProperties(nt);
  const own = new Set(props.map(([name]) => name));
  const ports: ParamField[] = nt.inputs.filter((p) => TYPED_PORTS.has(p.type) && !own.has(p.name)).map((p) => ({
    name: p.name, kind: "string", label: p.label || p.name, port: p.name, fromPort: true,
  }));
  return [...ports, ...props.map(([name, s]) => {
    const f: ParamField = { name, kind: "string", label: typeof s.title === "string" && s.title ? s.title : name };
    if (typeof s.description === "string" && s.description.trim()) f.description = s.description;
    if (nt.inputs.some((p) => p.name === name)) f.port = name;
    if (name === "mask") {
      f.kind = "mask";
    } else if (Array.isArray(s.enum)) {
      f.kind = "enum";
      const names = Array.isArray(s.enumNames) ? s.enumNames : [];
      f.options = s.enum.map((v, i) => ({
        value: v,
        label: typeof names[i] === "string" ? names[i] : String(v),
      }));
    } else if (typeof s.media === "string" && s.media) {
      f.kind = "media";
      f.media = s.media;
    } else if (s.type === "integer" || s.type === "number" || s.type === "boolean") {
      f.kind = s.type;
    }
    if ((f.kind === "integer" || f.kind === "number") && typeof s.minimum === "number") f.minimum = s.minimum;
    if ((f.kind === "integer" || f.kind === "number") && typeof s.maximum === "number") f.maximum = s.maximum;
    return f;
  })];
}

// The params of a newly placed node: every default, in schema order.
export function defaultParams(nt: NodeType): Params {
  const out: Params = {};
  for (const [name, s] of schemaProperties(nt)) {
    if ("default" in s && s.default !== undefined) out[name] = structuredClone(s.default);
  }
  return out;
}

// A number field's text to a value, or the reason it is refused: empty
// clears the key, an integer field takes whole numbers only, and a value
// outside the schema's bounds is refused (never silently moved inside).
export type NumberEntry = { value: number | undefined } | { error: string };

export function parseNumber(field: Pick<ParamField, "kind" | "minimum" | "maximum">, text: string): NumberEntry {
  const t = text.trim();
  if (t === "") return { value: undefined };
  const v = Number(t);
  if (!Number.isFinite(v)) return { error: T.flowNumberInvalid };
  if (field.kind === "integer" && !Number.isInteger(v)) return { error: T.flowNumberInteger };
  if (field.minimum !== undefined && v < field.minimum) return { error: fmt(T.flowNumberMin, field.minimum) };
  if (field.maximum !== undefined && v > field.maximum) return { error: fmt(T.flowNumberMax, field.maximum) };
  return { value: v };
}

// How a value shows on a card: an enumeration by its display name.
export function displayValue(field: ParamField, value: unknown): string {
  if (value === undefined || value === null) return "";
  if (field.kind === "enum") {
    const o = field.options?.find((x) => x.value === value);
    if (o) return o.label;
  }
  if (field.kind === "boolean") return value ? T.flowYes : T.flowNo;
  return typeof value === "string" ? value : JSON.stringify(value);
}

export const DEVICE_LABEL: Record<NodeDevice, string> = {
  cpu: T.flowDeviceCpu,
  gpu: T.flowDeviceGpu,
  cloud: T.flowDeviceCloud,
};

// The workers of the built-in catalogue; any other worker is a plugin's.
const BUILTIN_WORKERS = new Set([
  "prompt", "transcribe", "flux", "cond", "latent", "qwen", "pulid", "redux", "image", "mask", "ltx2",
  "h3", "tts", "cosyvoice3", "indextts", "lipsync", "musetalk", "latentsync", "liveportrait", "core",
  "train", "voice",
]);

export function isPluginType(nt: NodeType): boolean {
  return !BUILTIN_WORKERS.has(nt.worker);
}

// The devices a node may pick: the type's own list; plugin types also offer
// the cloud, which validation then refuses with its own message.
export function deviceChoices(nt: NodeType): { value: NodeDevice; label: string }[] {
  const list = nt.devices.filter((d) => d !== "cloud" || isPluginType(nt));
  if (isPluginType(nt) && !list.includes("cloud")) list.push("cloud");
  return list.map((d) => ({ value: d, label: DEVICE_LABEL[d] ?? d }));
}

const FILTERS: Record<string, DialogFilter> = {
  image: { name: T.flowFilterImage, extensions: ["png", "jpg", "jpeg", "webp", "bmp", "gif"] },
  audio: { name: T.flowFilterAudio, extensions: ["wav", "mp3", "flac", "m4a", "aac", "ogg"] },
  video: { name: T.flowFilterVideo, extensions: ["mp4", "mov", "mkv", "webm", "avi"] },
  package: { name: T.flowFilterPackage, extensions: ["vxlflow"] },
};

export function mediaFilter(kind: string | undefined): DialogFilter {
  return FILTERS[kind ?? ""] ?? { name: T.flowFilterAll, extensions: ["*"] };
}

export const CATEGORY_ORDER = [
  "文本", "进阶算子", "图像", "蒙版", "视频", "音频", "口型与表演", "输入", "训练", "输出",
];

// Node types grouped for the palette: the fixed categories first, in their
// order, then categories that only plugins bring, in order of appearance.
// Within a group the listing's order is kept.
export function paletteGroups(types: NodeType[]): { category: string; types: NodeType[] }[] {
  const groups = new Map<string, NodeType[]>();
  for (const c of CATEGORY_ORDER) groups.set(c, []);
  for (const nt of types) {
    const list = groups.get(nt.category);
    if (list) list.push(nt);
    else groups.set(nt.category, [nt]);
  }
  return [...groups].filter(([, l]) => l.length > 0).map(([category, l]) => ({ category, types: l }));
}
