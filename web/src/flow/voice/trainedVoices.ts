// The trained voices a speech card may use instead of a reference recording:
// the list's record and the choices built from it.
import type { TrainedVoiceInfo } from "../../bridge/records";
import { T, fmt } from "../../text/texts";

export const isTrainedVoiceParam = (nodeType: string, param: string) => nodeType === "tts:tts.synthesize" && param === "voice";

export interface VoiceChoice {
  value: string;
  label: string;
}

// None first, then every voice by name and kind; a stored name the library
// no longer has stays choosable, marked, so that showing it changes nothing.
export function voiceChoices(voices: TrainedVoiceInfo[], current: unknown): VoiceChoice[] {
  const out: VoiceChoice[] = [{ value: "", label: T.voiceNone }];
  for (const v of voices) out.push({ value: v.name, label: fmt(T.voiceOption, v.name, v.backend) });
  if (typeof current === "string" && current !== "" && !voices.some((v) => v.name === current))
    out.push({ value: current, label: fmt(T.voiceMissing, current) });
  return out;
}
